/*
 * Keeps each virtual disk as two files, an image whose length gives the disk's size and a JSON
 * description of the rest, and opens the pair as a physical drive. Create writes the image before
 * the description, and Load demands both, so a half-made disk cannot be opened. Attaching only
 * rewrites the description; OpenVirtualDrive reads it once, and the drive then works from that
 * copy. Sharing between openers rests on a file lock held through the drive's descriptor.
 */
#include "platform/virtual_disk.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "platform/json_numbers.h"
#include "platform/small_file.h"

namespace kelvara {

namespace {

using nlohmann::json;

// Writes text to path through a temporary file and a rename, so readers never see half of it.
WinError WriteFileAtomic(const std::filesystem::path& path, const std::string& text) {
  auto tmp = path;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return LastWinError();
  ssize_t n = ::write(fd, text.data(), text.size());
  // A short write sets no errno, so it is reported as a full disk.
  int err = (n == static_cast<ssize_t>(text.size())) ? 0 : (n < 0 ? errno : ENOSPC);
  // The text must be on the disk before the rename, or a crash could leave the final name on an
  // empty file.
  if (!err && ::fsync(fd) != 0) err = errno;
  ::close(fd);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(tmp.c_str());
    return WinErrorFromErrno(err);
  }
  return ERROR_SUCCESS;
}

// The size is not written; Load takes it from the image's length, so the two cannot disagree.
json ToJson(const VirtualDiskSpec& s) {
  return json{{"busType", BusTypeKeyword(s.busType)}, {"vendor", s.vendor},    {"product", s.product},
              {"bytesPerSector", s.bytesPerSector},   {"removable", s.removable}, {"offline", s.offline},
              {"readOnly", s.readOnly},               {"attached", s.attached}};
}

// Owns the descriptor it is given; closing it in the destructor also gives up the lock taken by
// OpenVirtualDrive.
class VirtualDrive final : public PhysicalDrive {
 public:
  VirtualDrive(uint32_t number, uint32_t access, int fd, VirtualDiskSpec spec)
      : PhysicalDrive(number, access), fd_(fd), spec_(std::move(spec)) {}
  ~VirtualDrive() override { ::close(fd_); }

  DiskGeometry Geometry() const override { return {spec_.sizeBytes, spec_.bytesPerSector}; }
  StorageDescriptor Storage() const override { return {spec_.busType, spec_.vendor, spec_.product, spec_.removable}; }
  DiskAttributes Attributes() const override { return {spec_.offline, spec_.readOnly}; }
  WinError Flush() override { return ::fdatasync(fd_) == 0 ? ERROR_SUCCESS : LastWinError(); }

 protected:
  WinError RawRead(uint64_t offset, void* buffer, size_t length) override {
    auto* p = static_cast<uint8_t*>(buffer);
    while (length) {
      // pread may return less than asked, so the loop goes on from where it stopped.
      ssize_t n = ::pread(fd_, p, length, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return ERROR_READ_FAULT;
      if (n == 0) return ERROR_SECTOR_NOT_FOUND;  // the image shrank under us
      p += n, offset += n, length -= n;
    }
    return ERROR_SUCCESS;
  }
  WinError RawWrite(uint64_t offset, const void* buffer, size_t length) override {
    auto* p = static_cast<const uint8_t*>(buffer);
    while (length) {
      ssize_t n = ::pwrite(fd_, p, length, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno == ENOSPC ? ERROR_DISK_FULL : ERROR_WRITE_FAULT;
      p += n, offset += n, length -= n;
    }
    return ERROR_SUCCESS;
  }
  // Only asks the kernel to start writing the range out and ignores the result; Flush is the call
  // that waits for the data and reports failure.
  void StartWriteOut(uint64_t offset, size_t length) override {
    ::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
  }

 private:
  int fd_;
  VirtualDiskSpec spec_;
};

}  // namespace

std::filesystem::path VirtualDisks::ImagePath(uint32_t number) const {
  return root_.DisksDir() / ("disk" + std::to_string(number) + ".img");
}

std::filesystem::path VirtualDisks::SidecarPath(uint32_t number) const {
  return root_.DisksDir() / ("disk" + std::to_string(number) + ".json");
}

WinError VirtualDisks::Save(uint32_t number, const VirtualDiskSpec& spec) {
  return WriteFileAtomic(SidecarPath(number), ToJson(spec).dump(2) + "\n");
}

WinError VirtualDisks::Create(const VirtualDiskSpec& spec, int number, uint32_t* created) {
  // Checked first because the size check below divides by it.
  if (spec.bytesPerSector != 512 && spec.bytesPerSector != 4096) return ERROR_INVALID_PARAMETER;
  if (spec.sizeBytes < kMinVirtualDiskSize || spec.sizeBytes > kMaxVirtualDiskSize ||
      spec.sizeBytes % spec.bytesPerSector)
    return ERROR_INVALID_PARAMETER;
  if (number > static_cast<int>(kMaxDiskNumber)) return ERROR_INVALID_PARAMETER;
  std::error_code ec;
  std::filesystem::create_directories(root_.DisksDir(), ec);
  if (ec) return WinErrorFromErrno(ec.value());

  // A number counts as taken when either of its files exists, so a leftover image is not
  // overwritten.
  auto taken = Numbers();
  std::set<uint32_t> used(taken.begin(), taken.end());
  if (number < 0) {
    number = 0;
    while (used.count(number)) ++number;
    if (number > static_cast<int>(kMaxDiskNumber)) return ERROR_DISK_FULL;
  } else if (used.count(number)) {
    return ERROR_ALREADY_EXISTS;
  }

  // The image appears under its name only when complete; the description goes last, and the
  // disk exists only once both do.
  auto image = ImagePath(number);
  auto tmp = image;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return LastWinError();
  int err = ::ftruncate(fd, static_cast<off_t>(spec.sizeBytes)) == 0 ? 0 : errno;
  ::close(fd);
  if (!err && ::rename(tmp.c_str(), image.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(tmp.c_str());
    return WinErrorFromErrno(err);
  }
  // Without its description the image would go on holding the number, since Numbers counts it, so
  // it is removed again.
  if (WinError werr = Save(number, spec)) {
    ::unlink(image.c_str());
    return werr;
  }
  if (created) *created = static_cast<uint32_t>(number);
  return ERROR_SUCCESS;
}

// Fills a local spec and copies it out only on success, so the caller's spec is untouched on
// failure. Absent keys take defaults: an object with no keys gives a USB disk with 512-byte
// sectors, attached.
WinError ParseVirtualDiskSpec(const std::string& text, VirtualDiskSpec* spec, std::string* why) {
  auto fail = [&](const std::string& what) {
    if (why) *why = what;
    return ERROR_INVALID_DATA;
  };
  // The last argument turns parse exceptions off; bad text comes back as a discarded value. The
  // try block is still needed because value() throws when a key has the wrong type.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("is not valid JSON");
  VirtualDiskSpec s;
  try {
    if (!ParseBusType(j.value("busType", std::string("usb")), &s.busType)) return fail("has an unknown bus type");
    s.vendor = j.value("vendor", s.vendor);
    s.product = j.value("product", s.product);
    if (!ReadJsonInteger<uint32_t>(j, "bytesPerSector", 512u, &s.bytesPerSector))
      return fail("has a sector size other than 512 or 4096 bytes");
    s.removable = j.value("removable", s.removable);
    s.offline = j.value("offline", false);
    s.readOnly = j.value("readOnly", false);
    s.attached = j.value("attached", true);
  } catch (const json::exception& e) {
    return fail(std::string("is not a disk description: ") + e.what());
  }
  if (s.bytesPerSector != 512 && s.bytesPerSector != 4096) return fail("has a sector size other than 512 or 4096 bytes");
  *spec = s;
  return ERROR_SUCCESS;
}

WinError VirtualDisks::Load(uint32_t number, VirtualDiskSpec* spec, std::string* why) const {
  auto fail = [&](WinError code, const std::string& text) {
    if (why) *why = text;
    return code;
  };
  std::string text;
  if (!ReadSmallFile(SidecarPath(number), &text))
    return fail(ERROR_FILE_NOT_FOUND, "no description " + SidecarPath(number).string());
  struct stat st;
  if (::stat(ImagePath(number).c_str(), &st) != 0)
    return fail(ERROR_FILE_NOT_FOUND, "no image " + ImagePath(number).string());
  VirtualDiskSpec s;
  std::string what;
  if (ParseVirtualDiskSpec(text, &s, &what))
    return fail(ERROR_INVALID_DATA, SidecarPath(number).string() + " " + what);
  // A trailing part sector is cut off: an image of 1000000 bytes with 512-byte sectors counts as
  // 1953 sectors, 999936 bytes. The parser has admitted only 512 or 4096, so the divisor is not
  // zero.
  s.sizeBytes = static_cast<uint64_t>(st.st_size) / s.bytesPerSector * s.bytesPerSector;
  *spec = s;
  return ERROR_SUCCESS;
}

// Rewrites the whole description, so only the keys that ToJson writes survive. A drive already
// open keeps the copy it was opened with.
WinError VirtualDisks::SetAttached(uint32_t number, bool attached) {
  VirtualDiskSpec spec;
  if (WinError err = Load(number, &spec)) return err;
  spec.attached = attached;
  return Save(number, spec);
}

std::vector<uint32_t> VirtualDisks::Numbers() const {
  std::set<uint32_t> numbers;
  // The whole name must match, so a temporary disk3.img.tmp is not counted; three digits at most
  // keep stoul in range.
  static const std::regex kName(R"(disk([0-9]{1,3})\.(img|json))");
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(root_.DisksDir(), ec)) {
    std::smatch m;
    std::string name = entry.path().filename().string();
    if (std::regex_match(name, m, kName)) numbers.insert(static_cast<uint32_t>(std::stoul(m[1])));
  }
  return {numbers.begin(), numbers.end()};
}

WinError VirtualDisks::EnsureDefaultDisk() {
  if (!root_.EnsureLayout()) return ERROR_ACCESS_DENIED;
  auto marker = root_.Path() / ".default-disk";
  // The marker, not the disk, decides: a default disk deleted later is not made again.
  if (std::filesystem::exists(marker)) return ERROR_SUCCESS;
  if (Numbers().empty()) {
    VirtualDiskSpec spec;
    spec.sizeBytes = 1ull << 30;
    spec.busType = kBusUsb;
    spec.product = "Virtual USB Disk";
    spec.removable = false;  // a USB hard disk: fixed media, so the disk map lists it
    if (WinError err = Create(spec, 0, nullptr)) return err;
  }
  // Written last: if Create fails or the process dies before this, the next start tries again, and
  // finds disk 0 if it was already made.
  return WriteFileAtomic(marker, "made the default virtual USB disk\n");
}

WinError OpenVirtualDrive(const MachineRoot& root, uint32_t number, uint32_t access, uint32_t share,
                          std::unique_ptr<PhysicalDrive>* out) {
  VirtualDisks disks(root);
  VirtualDiskSpec spec;
  if (WinError err = disks.Load(number, &spec)) return err == ERROR_INVALID_DATA ? err : ERROR_FILE_NOT_FOUND;
  if (!spec.attached) return ERROR_FILE_NOT_FOUND;
  bool wantWrite = access & kDriveWrite;
  int fd = ::open(disks.ImagePath(number).c_str(), (wantWrite ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return LastWinError();
  // Openers that share everything hold a shared lock; one that withholds sharing needs the disk
  // to itself.
  int lockMode = (share == kShareReadWrite) ? LOCK_SH : LOCK_EX;
  // The lock belongs to this one open of the file, so two opens conflict even within one process.
  // LOCK_NB makes a conflict fail at once instead of waiting.
  if (::flock(fd, lockMode | LOCK_NB) != 0) {
    ::close(fd);
    return ERROR_SHARING_VIOLATION;
  }
  out->reset(new VirtualDrive(number, access, fd, spec));
  return ERROR_SUCCESS;
}

}  // namespace kelvara
