#include "platform/win_error.h"

#include <cerrno>
#include <map>

namespace kelvara {

WinError WinErrorFromErrno(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EMFILE: case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES: case EPERM: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EROFS: return ERROR_WRITE_PROTECT;
    case ENODEV: case ENXIO: return ERROR_DEVICE_NOT_CONNECTED;
    case EIO: return ERROR_IO_DEVICE;
    case EBUSY: return ERROR_BUSY;
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case EWOULDBLOCK: return ERROR_SHARING_VIOLATION;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENOSPC: return ERROR_DISK_FULL;
    case EFBIG: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_INVALID_NAME;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case ETIMEDOUT: return ERROR_WAIT_TIMEOUT;
    case ENOTSUP: return ERROR_NOT_SUPPORTED;
    case ENOTTY: return ERROR_INVALID_FUNCTION;
    case ENOMEDIUM: return ERROR_NOT_READY;
    default: return ERROR_GEN_FAILURE;
  }
}

WinError LastWinError() { return WinErrorFromErrno(errno); }

void SetThreadLastError(WinError code) { errno = static_cast<int>(code); }

WinError ThreadLastError() { return static_cast<WinError>(errno); }

std::string SystemErrorText(WinError code) {
  static const std::map<WinError, const char*> kTexts = {
      {ERROR_SUCCESS, "작업을 완료했습니다."},
      {ERROR_INVALID_FUNCTION, "기능이 잘못되었습니다."},
      {ERROR_FILE_NOT_FOUND, "지정된 파일을 찾을 수 없습니다."},
      {ERROR_PATH_NOT_FOUND, "지정된 경로를 찾을 수 없습니다."},
      {ERROR_ACCESS_DENIED, "액세스가 거부되었습니다."},
      {ERROR_INVALID_HANDLE, "핸들이 잘못되었습니다."},
      {ERROR_NOT_ENOUGH_MEMORY, "이 명령을 처리할 수 있는 저장 공간이 부족합니다."},
      {ERROR_INVALID_DATA, "데이터가 잘못되었습니다."},
      {ERROR_INVALID_DRIVE, "지정된 드라이브를 찾을 수 없습니다."},
      {ERROR_WRITE_PROTECT, "미디어가 쓰기 금지되어 있습니다."},
      {ERROR_NOT_READY, "장치가 준비되지 않았습니다."},
      {ERROR_CRC, "데이터 오류(CRC 검사)입니다."},
      {ERROR_SECTOR_NOT_FOUND, "드라이브에서 요청한 섹터를 찾을 수 없습니다."},
      {ERROR_WRITE_FAULT, "지정된 장치에 쓸 수 없습니다."},
      {ERROR_READ_FAULT, "지정된 장치에서 읽을 수 없습니다."},
      {ERROR_GEN_FAILURE, "시스템에 부착된 장치가 작동하지 않습니다."},
      {ERROR_SHARING_VIOLATION, "다른 프로세스가 파일을 사용 중이기 때문에 프로세스가 액세스 할 수 없습니다."},
      {ERROR_LOCK_VIOLATION, "다른 프로세스가 파일의 일부를 잠그고 있어 프로세스가 액세스할 수 없습니다."},
      {ERROR_NOT_SUPPORTED, "요청이 지원되지 않습니다."},
      {ERROR_FILE_EXISTS, "파일이 있습니다."},
      {ERROR_INVALID_PARAMETER, "매개 변수가 틀립니다."},
      {ERROR_DISK_FULL, "디스크 공간이 부족합니다."},
      {ERROR_INSUFFICIENT_BUFFER, "시스템 호출에 전달된 데이터 영역이 너무 작습니다."},
      {ERROR_BUSY, "요청한 리소스가 사용 중입니다."},
      {ERROR_ALREADY_EXISTS, "파일이 이미 있으므로 만들 수 없습니다."},
      {ERROR_MORE_DATA, "데이터가 더 있습니다."},
      {ERROR_IO_DEVICE, "장치 오류로 인해 요청을 수행할 수 없습니다."},
      {ERROR_DEVICE_NOT_CONNECTED, "장치가 연결되어 있지 않습니다."},
  };
  auto it = kTexts.find(code);
  return it == kTexts.end() ? std::string() : std::string(it->second);
}

}  // namespace kelvara
