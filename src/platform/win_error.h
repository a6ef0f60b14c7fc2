// Windows error codes: the currency of failure throughout Kelvara. errno is mapped once, here.
#pragma once
#include <cstdint>
#include <string>

namespace kelvara {

using WinError = uint32_t;

inline constexpr WinError ERROR_SUCCESS = 0;
inline constexpr WinError ERROR_INVALID_FUNCTION = 1;
inline constexpr WinError ERROR_FILE_NOT_FOUND = 2;
inline constexpr WinError ERROR_PATH_NOT_FOUND = 3;
inline constexpr WinError ERROR_TOO_MANY_OPEN_FILES = 4;
inline constexpr WinError ERROR_ACCESS_DENIED = 5;
inline constexpr WinError ERROR_INVALID_HANDLE = 6;
inline constexpr WinError ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr WinError ERROR_INVALID_DATA = 13;
inline constexpr WinError ERROR_OUTOFMEMORY = 14;
inline constexpr WinError ERROR_INVALID_DRIVE = 15;
inline constexpr WinError ERROR_WRITE_PROTECT = 19;
inline constexpr WinError ERROR_BAD_UNIT = 20;
inline constexpr WinError ERROR_NOT_READY = 21;
inline constexpr WinError ERROR_CRC = 23;
inline constexpr WinError ERROR_BAD_LENGTH = 24;
inline constexpr WinError ERROR_SEEK = 25;
inline constexpr WinError ERROR_SECTOR_NOT_FOUND = 27;
inline constexpr WinError ERROR_WRITE_FAULT = 29;
inline constexpr WinError ERROR_READ_FAULT = 30;
inline constexpr WinError ERROR_GEN_FAILURE = 31;
inline constexpr WinError ERROR_SHARING_VIOLATION = 32;
inline constexpr WinError ERROR_LOCK_VIOLATION = 33;
inline constexpr WinError ERROR_HANDLE_EOF = 38;
inline constexpr WinError ERROR_HANDLE_DISK_FULL = 39;
inline constexpr WinError ERROR_NOT_SUPPORTED = 50;
inline constexpr WinError ERROR_FILE_EXISTS = 80;
inline constexpr WinError ERROR_INVALID_PARAMETER = 87;
inline constexpr WinError ERROR_BROKEN_PIPE = 109;
inline constexpr WinError ERROR_DISK_FULL = 112;
inline constexpr WinError ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr WinError ERROR_INVALID_NAME = 123;
inline constexpr WinError ERROR_NEGATIVE_SEEK = 131;
inline constexpr WinError ERROR_BUSY_DRIVE = 142;
inline constexpr WinError ERROR_DIR_NOT_EMPTY = 145;
inline constexpr WinError ERROR_BUSY = 170;
inline constexpr WinError ERROR_ALREADY_EXISTS = 183;
inline constexpr WinError ERROR_MORE_DATA = 234;
inline constexpr WinError ERROR_WAIT_TIMEOUT = 258;
inline constexpr WinError ERROR_NO_MORE_ITEMS = 259;
inline constexpr WinError ERROR_IO_DEVICE = 1117;
inline constexpr WinError ERROR_DEVICE_NOT_CONNECTED = 1167;
inline constexpr WinError ERROR_BADDB = 1009;
inline constexpr WinError ERROR_BADKEY = 1010;
inline constexpr WinError ERROR_CANTOPEN = 1011;
inline constexpr WinError ERROR_CANTREAD = 1012;
inline constexpr WinError ERROR_CANTWRITE = 1013;
inline constexpr WinError ERROR_REGISTRY_CORRUPT = 1015;
inline constexpr WinError ERROR_KEY_DELETED = 1018;
inline constexpr WinError ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr WinError ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr WinError ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr WinError ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
inline constexpr WinError ERROR_SERVICE_EXISTS = 1073;
inline constexpr WinError ERROR_NOT_FOUND = 1168;

// Maps a POSIX errno value to the Windows error code that the same failure gives on Windows.
WinError WinErrorFromErrno(int err);

// The same for the current errno.
WinError LastWinError();

// The thread's last error as Windows keeps it: one slot per thread that every module of the
// process shares, so a library loaded with dlopen (the driver-control library's formatter) can
// leave the cause of a failure for its caller. The slot is the C library's errno, the only
// per-thread value all modules see; set it as the last thing before returning and read it first
// thing after the call, before anything else can overwrite it.
void SetThreadLastError(WinError code);
WinError ThreadLastError();

// The system's Korean text for an error code (what ShowMessage appends), or "" for codes
// without a known text.
std::string SystemErrorText(WinError code);

}  // namespace kelvara
