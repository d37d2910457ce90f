// Implements the log line writer on Windows: a console gets the text through
// its wide-character API (the console's code page would garble UTF-8), a file
// or pipe gets the UTF-8 bytes unchanged, without CRLF translation.
#include "base/log_output.h"

#include <io.h>
#include <windows.h>

#include "base/wide_text_win.h"

namespace kestrel {
namespace {

bool IsGone(DWORD error) { return error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA; }

}  // namespace

LogWriteResult WriteLogLineTo(int fd, std::string_view line) {
  HANDLE out = fd == 2 ? GetStdHandle(STD_ERROR_HANDLE)
                       : reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return LogWriteResult::kGone;
  DWORD mode = 0;
  if (GetConsoleMode(out, &mode)) {
    const std::wstring wide = WideFromUtf8(line);
    const wchar_t* p = wide.data();
    size_t left = wide.size();
    while (left > 0) {
      DWORD written = 0;
      const DWORD chunk = static_cast<DWORD>(left < 8192 ? left : 8192);
      if (!WriteConsoleW(out, p, chunk, &written, nullptr) || written == 0) {
        return LogWriteResult::kGone;
      }
      p += written;
      left -= written;
    }
    return LogWriteResult::kOk;
  }
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    DWORD written = 0;
    if (!WriteFile(out, p, static_cast<DWORD>(left), &written, nullptr)) {
      return IsGone(GetLastError()) ? LogWriteResult::kGone : LogWriteResult::kOk;
    }
    p += written;
    left -= written;
  }
  return LogWriteResult::kOk;
}

}  // namespace kestrel
