// Shared helpers of every module: errors as values, UTF-8 text, numbers, the clock seam, random
// text, local time formats, files written whole, base64 and hex.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

// ---- errors -------------------------------------------------------------------------------

// What a caller may branch on; the message is for people, never compared.
enum class ErrorKind {
  otro,       // anything else
  noExiste,   // the file, folder, process or window is not there
  denegado,   // the system refused access
  cancelado,  // the owner said no, or a stop request ended the work
  tiempo,     // the time limit passed
};

// The Spanish message travels with the error.
struct Error {
  std::string msg;
  ErrorKind kind = ErrorKind::otro;
};
template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string msg, ErrorKind kind = ErrorKind::otro) {
  return std::unexpected<Error>(Error{std::move(msg), kind});
}
inline Status ok() { return {}; }
// The kind of a failed system call's errno (ENOENT: noExiste, EACCES: denegado, ...).
ErrorKind errnoKind(int e);

// TRY(expr): the value of a Result (nothing for a Status); when it holds an error, the enclosing
// function (or lambda) returns that error as it is.
#define TRY(...)                                                                   \
  ({                                                                               \
    auto&& vtTry_ = (__VA_ARGS__);                                                 \
    if (!vtTry_) return std::unexpected<Error>(std::move(vtTry_).error());         \
    std::move(vtTry_).value();                                                     \
  })

// ---- text ---------------------------------------------------------------------------------

// Outside text made valid UTF-8: every malformed byte becomes U+FFFD.
std::string validUtf8(std::string_view s);
bool isValidUtf8(std::string_view s);
// The first n bytes of s, cut back to the last character boundary at or below n.
std::string_view cutBytes(std::string_view s, size_t n);
// s when it fits in n bytes, else its cut to n bytes followed by "…".
std::string cutEllipsis(std::string_view s, size_t n);
// Code points of a UTF-8 text (a malformed byte counts as U+FFFD).
std::vector<char32_t> codePoints(std::string_view s);
std::string fromCodePoint(char32_t c);
// Unicode-aware lower and upper case (á -> Á, Ñ -> ñ).
std::string lower(std::string_view s);
std::string upper(std::string_view s);
// Trims ASCII white space (space, tab, CR, LF, VT, FF) at both ends.
std::string trim(std::string_view s);
// Trims only blanks (the space character).
std::string trimSpaces(std::string_view s);
bool startsWith(std::string_view s, std::string_view p);
bool endsWith(std::string_view s, std::string_view p);
std::vector<std::string> split(std::string_view s, char sep);
std::string replaceAll(std::string s, std::string_view from, std::string_view to);
// Keeps printable text: control characters (C0, DEL, C1) dropped; then cut at n bytes.
std::string sanitizeLine(std::string_view s, size_t n);

// ---- numbers ------------------------------------------------------------------------------

// The one saturating conversion for numbers from arguments: NaN and infinities give the default;
// finite values are truncated toward zero and clamped to [lo, hi].
int64_t satInt(double v, int64_t def, int64_t lo = INT64_MIN, int64_t hi = INT64_MAX);
// A real number in plain decimal notation, never an exponent: integers without ".0", otherwise the
// shortest digits that read back (10^21 gives a 1 and 21 zeros).
std::string fmtNumber(double v);
// Locale-free reading of a whole text as a double (leading/trailing blanks not allowed).
bool parseDouble(std::string_view s, double& out);
bool parseInt(std::string_view s, int64_t& out);

// ---- clock seam ---------------------------------------------------------------------------

// Every wait and every "now" of the modules goes through here. Tests set a scale so that timed
// behaviour runs in milliseconds: with scale 0.001 a 3 s wait lasts 3 ms and `mono` advances 3 s.
namespace clk {
using Ms = std::chrono::milliseconds;
using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;

WallTime now();   // wall time, for shown dates
MonoTime mono();  // steady time, for intervals (scaled)
// Sleeps d (scaled). Returns false when the stop token asked to stop before the time was up.
bool sleep(Ms d, std::stop_token st = {});
// The real duration a wait of d lasts now (for condition-variable waits).
std::chrono::nanoseconds real(Ms d);
void setScale(double s);
double scale();
// Tests may watch every sleep that a module asks for (called before sleeping).
void setSleepObserver(std::function<void(Ms)> f);
}  // namespace clk

// ---- random -------------------------------------------------------------------------------

// n bytes from the cryptographic source as 2n lower-case hex digits. Keys, tokens and ids come
// from here: when the source fails (even after a retry) these throw std::runtime_error instead of
// handing out predictable bytes, so the tool call or the start-up that asked fails as a crash.
std::string randHex(size_t n);
std::string randBytes(size_t n);

// ---- local time ---------------------------------------------------------------------------

// strftime of the local time of tp ("%Y-%m-%d %H:%M:%S" and the like).
std::string fmtLocal(clk::WallTime tp, const char* fmt);
std::string nowStamp();      // 2025-11-30 18:07:42
std::string nowHMS();        // 18:07:42
std::string rfc3339Local(clk::WallTime tp);  // 2025-11-30T18:07:42+01:00

// ---- files --------------------------------------------------------------------------------

Result<std::string> readFile(const std::string& path);
// Creates a folder and its parents with mode 0700 (existing ones are left as they are).
Status makeDirs(const std::string& path);
// Writes every byte to fd, again after EINTR and short writes: 0, or the errno of the failure.
int writeAll(int fd, std::string_view bytes);
// Writes a file directly (mode 0600, truncating).
Status writeFile(const std::string& path, std::string_view bytes);
// Writes a file whole through path + ".tmp" and a rename, mode 0600, parent folder 0700.
Status writeFileAtomic(const std::string& path, std::string_view bytes);
// A damaged file's bytes kept aside under path + ".danado" before anything may overwrite it.
void keepDamaged(const std::string& path, std::string_view bytes);
std::string joinPath(std::string_view a, std::string_view b);
std::string homeDir();
// Private per-user temporary folder (0700), created on first use.
std::string privateTmpDir();
// Creates a new file there (0600, O_EXCL|O_NOFOLLOW) with the given name prefix and suffix.
Result<std::string> makeTempFile(std::string_view prefix, std::string_view suffix, std::string_view bytes);

// ---- encodings ----------------------------------------------------------------------------

std::string base64Encode(std::string_view bytes);
Result<std::string> base64Decode(std::string_view text);
std::string hexEncode(std::string_view bytes);
Result<std::string> hexDecode(std::string_view text);
// Constant-time comparison of secrets (same length and same bytes).
bool secretEquals(std::string_view a, std::string_view b);
