// The gallery's pictures of every dialog of the program, drawn over their models with the
// values a user would see (a 1 GiB disk, a secure volume whose alias holds control characters
// and bytes CP949 cannot read, a USB volume whose label holds a line break).
#include <QCheckBox>
#include <QLineEdit>
#include <cstring>

#include "app/dialogs/confirm_dialog.h"
#include "app/dialogs/connect_dialog.h"
#include "app/dialogs/drive_properties_dialog.h"
#include "app/dialogs/format_dialog.h"
#include "app/dialogs/initialise_disk_dialog.h"
#include "app/dialogs/login_dialog.h"
#include "app/dialogs/new_volume_dialog.h"
#include "app/dialogs/options_dialog.h"
#include "app/dialogs/password_change_dialog.h"
#include "app/dialogs/server_settings_dialog.h"
#include "app/dialogs/volume_properties_dialog.h"
#include "app/frame/application.h"
#include "frame_scenes.h"
#include "remote/remote_server.h"

namespace kelvara::gallery {

namespace {

// The region starts at 1 MiB and runs for 1000 MiB, so it ends at 1001 MiB and stays inside the
// 1024 MiB disk. It is returned by value, and a scene may change its own copy.
DiskOpTarget GalleryRegion() {
  DiskOpTarget region;
  region.diskNumber = 1;
  region.style = kStyleMbr;
  region.diskSizeBytes = 1ull << 30;
  region.start = 0x100000;
  region.length = 1000 * kMiB;
  return region;
}

VolumeSelection GallerySecureVolume() {
  // The empty braces give the fields that are not set below a defined value instead of stray
  // memory.
  VolumeSelection s{};
  s.disk.diskNumber = 1;
  s.disk.bytesPerSector = 512;
  s.record.driveLetter = 'F';
  s.record.secureVolume = 1;
  s.record.cipherId = 4;
  s.record.partitionLength = 500 * kMiB;
  s.record.creationTime = 45000.5;
  // 256 bytes: letters, a line break, a tab and bytes that are not CP949.
  std::memset(s.record.alias, 'A', 256);
  // Copies exactly 14 bytes (6 letters, 2 control characters, 4 letters, 2 high bytes) and not the
  // literal's terminator. The 242 letters after them therefore stay part of the alias.
  std::memcpy(s.record.alias, "Secret\n\tdata\xff\xfe", 14);
  // The terminator sits behind the 256th byte, so the alias array needs room for at least 257.
  s.record.alias[256] = 0;
  return s;
}

// A lettered FAT32 volume whose label holds a line break, as a disk may carry it.
DriveProperties GalleryDrive() {
  DriveProperties d;
  d.letter = 'G';
  d.removable = true;
  d.fileSystem = "FAT32";
  d.label = "USB\nDATA<009,700,255,000,000>";
  d.capacityBytes = 3900ull * kMiB;
  d.spaceKnown = true;
  d.usedBytes = 1234567890ull;
  // Derived so that used and free always add up to the capacity: 4089446400 - 1234567890 =
  // 2854878510 bytes.
  d.freeBytes = d.capacityBytes - d.usedBytes;
  return d;
}

// Stands in for the window behind the login dialog: it accepts each selection, drops messages and
// fetches nothing, so the picture needs neither a main frame nor a server.
class GalleryLoginHost : public LoginHost {
 public:
  bool IsSelectionCurrent(const VolumeSelection&) override { return true; }
  void ShowMessage(const std::string&, const std::string&, uint32_t) override {}
  RemoteHeaderFetch FetchRemoteHeader(const VolumeSelection&, uint32_t, std::vector<uint8_t>*) override {
    return RemoteHeaderFetch::kNotSent;
  }
};

// Takes the dialog by reference, so the caller keeps ownership and the dialog dies at the end of
// its own block.
template <typename Dialog>
QImage Render(Dialog& dialog) {
  return RenderWidget(&dialog);
}

}  // namespace

// Each block declares its models and helpers before the dialog that uses them. Locals are
// destroyed in reverse order, so a dialog is gone before anything it was given. Keep that order
// when adding a scene.
std::vector<Scene> RenderDialogScenes() {
  std::vector<Scene> scenes;
  // Outlives each dialog below, although only the options dialog is handed it.
  Application app;
  {
    NewVolumeDialogModel model;
    model.Initialise(GalleryRegion());
    NewVolumeDialog secure(nullptr, model, 1, nullptr, nullptr);
    scenes.push_back({"dialog_new_volume_secure.png", Render(secure)});
    NewVolumeDialogModel simpleModel;
    simpleModel.Initialise(GalleryRegion());
    // The one difference between the two models; both start from the same region.
    simpleModel.SelectSecure(false);
    NewVolumeDialog simple(nullptr, simpleModel, 1, nullptr, nullptr);
    scenes.push_back({"dialog_new_volume_simple.png", Render(simple)});
  }
  {
    InitialiseDiskDialogModel model;
    DiskOpTarget disk = GalleryRegion();
    disk.wholeDisk = true;
    model.Initialise(disk, WindowsVersion{});
    // The size is passed as finished text, so it must be changed by hand together with
    // diskSizeBytes in GalleryRegion.
    InitialiseDiskDialog dialog(nullptr, model, QString::fromUtf8("1.00 GB"));
    scenes.push_back({"dialog_initialise_disk.png", Render(dialog)});
  }
  {
    ConfirmDialog remove(nullptr, DeleteConfirmSpec());
    scenes.push_back({"dialog_delete_volume.png", Render(remove)});
    ConfirmDialog logout(nullptr, LogoutConfirmSpec());
    scenes.push_back({"dialog_logout.png", Render(logout)});
  }
  {
    GalleryLoginHost host;
    RegistryStore store;
    // The callback returns a constant, so this input is the same on each run.
    LoginDialogModel model(GallerySecureVolume(), host, store, [] { return 0x4u; });
    LoginRequest request;
    LoginDialog dialog(nullptr, model, &request);
    scenes.push_back({"dialog_login.png", Render(dialog)});
  }
  {
    // The callback accepts any selection, as GalleryLoginHost does for the login dialog.
    PasswordChangeModel model(GallerySecureVolume(), [](const VolumeSelection&) { return true; });
    PasswordChangeDialog dialog(nullptr, model);
    scenes.push_back({"dialog_password_change.png", Render(dialog)});
    VolumePropertiesModel properties(GallerySecureVolume(), [](const VolumeSelection&) { return true; });
    VolumePropertiesDialog propertiesDialog(nullptr, properties);
    scenes.push_back({"dialog_volume_properties.png", Render(propertiesDialog)});
  }
  {
    OptionsDialog dialog(nullptr, app);
    scenes.push_back({"dialog_options.png", Render(dialog)});
  }
  {
    RemoteNoticeQueue window;
    LocalRemoteMachine machine;
    // The manager gets pointers to the two objects above, which it does not own here, so both must
    // outlive it.
    RemoteManager manager(&window, &machine);
    ServerSettingsDialog settings(nullptr, manager);
    scenes.push_back({"dialog_server_settings.png", Render(settings)});
    ConnectDialog connect(nullptr, &window);
    scenes.push_back({"dialog_connect.png", Render(connect)});
  }
  {
    FormatDialogModel model;
    model.Initialise(GalleryDrive());
    FormatDialog format(nullptr, model, nullptr);
    scenes.push_back({"dialog_format.png", Render(format)});
    DrivePropertiesDialog properties(nullptr, GalleryDrive());
    scenes.push_back({"dialog_drive_properties.png", Render(properties)});
  }
  return scenes;
}

}  // namespace kelvara::gallery
