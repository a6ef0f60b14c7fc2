/*
 * Pins down the fixed lookups: message texts by id, a single space for ids that have none, and
 * Windows error codes for errno values.
 */
#include <gtest/gtest.h>

#include "platform/message_catalogue.h"
#include "platform/win_error.h"

namespace kelvara {

TEST(MessageCatalogue, TextsStandAsWritten) {
  struct Case { uint32_t id; const char* text; };
  const Case cases[] = {
      {6, "Kelvara.exe"},
      {12, "할당되지 않음"},
      {301, "디스크를 새롭게 사용하기 위해 디스크를 \"초기화\" 합니다.\n디스크를 \"초기화\"할 경우 이전의 "
            "<009,700,255,035,011>모든 볼륨과 데이터는 삭제<009,400,000,000,000>됩니다."},
      {346, "로그인 할 수 없습니다.(%d)"},
      {352, "\n(%c:) 드라이브에 로그인 되었습니다.\n"},
      {377, "축소할 수 있는 최대 사이즈는 %I64d MB입니다."},
      {4471, "원격 종료"},
  };
  // Texts come back raw, with %d, %I64d, line breaks and the angle-bracket runs still in place.
  for (const auto& c : cases) EXPECT_EQ(GetMessageText(c.id), c.text) << "id " << c.id;
}

TEST(MessageCatalogue, UnknownIdIsOneSpace) {
  for (uint32_t id : {0u, 5u, 33u, 204u, 99999u}) {
    EXPECT_EQ(GetMessageText(id), " ") << id;
    // HasMessageText is what tells an unknown id from a text.
    EXPECT_FALSE(HasMessageText(id));
  }
}

TEST(WinErrors, ErrnoMapsToWindowsCodes) {
  EXPECT_EQ(WinErrorFromErrno(ENOENT), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(WinErrorFromErrno(EACCES), ERROR_ACCESS_DENIED);
  EXPECT_EQ(WinErrorFromErrno(EROFS), ERROR_WRITE_PROTECT);
  EXPECT_EQ(WinErrorFromErrno(ENOSPC), ERROR_DISK_FULL);
  // Any non-empty text passes, as the wording is not fixed here.
  for (WinError code : {2u, 3u, 5u, 19u, 21u, 27u, 32u, 87u, 112u, 1167u})
    EXPECT_FALSE(SystemErrorText(code).empty()) << code;
}

}  // namespace kelvara
