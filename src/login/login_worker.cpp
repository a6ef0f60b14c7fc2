/*
 * Mounts one requested volume and turns the driver's answer into a message for the main window.
 * RunLoginWorker settles the server address or the read-only flag, mounts, wipes the key block and
 * then consults the mount table, because the letter reported should be the one really in use.
 * Success and failure both end in the same pending message, refresh and cleared request. Each
 * service callback is tested before it is called.
 */
#include "login/login_worker.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "disk/disk_operation.h"
#include "login/driver_gate.h"
#include "platform/message_catalogue.h"
#include "remote/remote_protocol.h"

namespace kelvara {

std::string LoginSuccessText(char letter, bool readOnly, bool noFileSystem) {
  char text[256];
  // The catalogue text is itself the format string, so its one conversion must take a character.
  // The suffixes are appended afterwards and escape the 255-byte cut.
  std::snprintf(text, sizeof text, GetMessageText(kMsgLoggedIn).c_str(), letter);
  std::string out = text;
  if (readOnly) out += GetMessageText(kMsgReadOnlySuffix);
  if (noFileSystem) out += kNoFileSystemSuffix;
  return out;
}

LoginWorkerOutcome RunLoginWorker(LoginRequest& request, const LoginServices& services, FrameSink& sink) {
  DriverWorkLock gate;
  LoginWorkerOutcome outcome;
  sink.WaitForBusyPopup();
  const VolumeSelection& s = request.selection;
  // This points into the request's own buffer, so setting readOnly below reaches the mount call.
  // It must not be used after the wipe.
  auto* dkb = request.driverKeyBlock.As<DriverKeyBlock>();

  // A volume lent by another PC is reached at the server's address; a local volume that a
  // client PC writes to through our own server is logged in read-only here.
  uint32_t address = 0, port = 0;
  if (s.remote) {
    char text[sizeof s.serverAddress + 1] = {};
    // The extra zero byte of text terminates an address that fills its whole field.
    std::memcpy(text, s.serverAddress, sizeof s.serverAddress);
    if (!ParseDottedAddress(text, &address)) address = 0;
    // The port is kept in network byte order, and the table search below must use the same form as
    // the mount call.
    port = htons(static_cast<uint16_t>(s.serverPort));
  } else if (services.remoteWriterQuery && dkb &&
             services.remoteWriterQuery(s.disk.diskNumber, request.regionStart)) {
    dkb->readOnly = 1;
  }

  if (!dkb) outcome.result = driver::kResultNoMemory;
  else if (!services.mountVolume) outcome.result = driver::kResultNotBound;
  else
    outcome.result = services.mountVolume(request.driveLetter, s.disk.diskNumber, request.driverKeyBlock.Data(),
                                          request.regionStart, request.dataLength, !request.fixedDisk,
                                          request.bytesPerSector, address, port);
  // Wiped before the one-second pause, so the keys do not stay in memory while the worker sleeps.
  request.driverKeyBlock.Wipe();
  sink.PostFrameCommand(kFrameCloseBusyPopup);
  if (services.sleep) services.sleep(1000);

  PendingError message;
  message.caption = GetMessageText(kMsgLoginTitle);
  if (outcome.result == 0) {
    if (request.tray && services.hideMainWindow) {
      services.hideMainWindow();
      outcome.hidToTray = true;
    }
    driver::MountTable table{};
    if (services.queryMounts && services.queryMounts(&table) == 0) {
      // Address and port are part of the match, which tells a remote volume from a local one with
      // the same disk number and start.
      outcome.letter = FindMountedLetter(table, s.disk.diskNumber, request.regionStart, address, port);
      if (outcome.letter) outcome.readOnly = table.readOnly[outcome.letter - 'A'] != 0;
    }
    if (outcome.letter && services.fileSystemOf) outcome.fileSystem = services.fileSystemOf(outcome.letter);
    // Without a readable table the letter asked for is the best there is to tell.
    outcome.text = LoginSuccessText(outcome.letter ? outcome.letter : request.driveLetter, outcome.readOnly,
                                    outcome.fileSystem == "RAW");
    message.boxType = kBoxIconInformation;
  } else {
    char text[256];
    std::snprintf(text, sizeof text, GetMessageText(kMsgCannotLogin).c_str(), static_cast<int>(outcome.result));
    outcome.text = text;
    message.boxType = kBoxIconStop;
  }
  message.text = outcome.text;
  // Stored before the refresh is posted, so the message is in place when the main window handles
  // that command.
  sink.SetPendingError(message);
  sink.PostFrameCommand(kFrameRefresh);
  request.Clear();
  return outcome;
}

}  // namespace kelvara
