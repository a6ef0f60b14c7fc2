// Volume deletion: one partition entry leaves the disk's partition table; the partition's
// sectors (a secure volume's header too) stay on the disk as unallocated space.
#pragma once
#include <functional>

#include "disk/disk_operation.h"

namespace kelvara {

inline constexpr uint32_t kMsgDeleteTitle = 313;
inline constexpr uint32_t kMsgDeleteBusy = 354;

struct DeleteRequest {
  DiskOpTarget target;  // the entry is found by its start and length
};

// The confirmation dialog (resource 205 with its check box 1066): the accept button (1026) is
// enabled only while the box is ticked.
class DeleteConfirmationModel {
 public:
  void SetConfirmed(bool ticked) { confirmed_ = ticked; }
  bool AcceptEnabled() const { return confirmed_; }

 private:
  bool confirmed_ = false;
};

// The entry: checks, the confirmation, the check again, then the worker behind the busy popup
// (message 354). runDialog: true for OK. Returns true when the worker ran.
bool StartDeleteVolume(const DiskOpTarget& target, DiskOpHost& host,
                       const std::function<bool(DeleteConfirmationModel&)>& runDialog,
                       const DiskOpServices& services, FrameSink& sink);

void DeleteVolumeWorker(const DeleteRequest& request, const DiskOpServices& services, FrameSink& sink);

}  // namespace kelvara
