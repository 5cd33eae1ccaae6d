// Time stamps, validity windows and release versions.

#include <charconv>
#include <chrono>
#include <limits>

#include "distribution/protocol.hpp"

namespace distribution {
namespace {

// Converts between 20-character UTC stamps and seconds since 1970, checks validity windows and
// reads three-part version numbers. Parsing happens in two stages: a lenient scan first, then the
// value is written out again and compared with the input, so each instant or version number has
// just one accepted spelling. parse_timestamp and format_timestamp share format_date_time, and
// check_validity_window relies on parse_timestamp for both ends. The functions keep no state
// between calls.
constexpr std::int64_t kDay = 86400;

struct DateTime {
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
};

// FieldScanner reads the "%Y-%m-%dT%H:%M:%SZ" pattern the way a strptime-style
// parser does: each field one digit up to its width, literals exactly.
class FieldScanner {
 public:
  explicit FieldScanner(std::string_view text) : text_(text) {}

  // Stops early at a non-digit, so a one-digit month scans too; parse_timestamp enforces the
  // padding later. Digits beyond the width stay unread and make the next literal fail.
  bool field(unsigned width, unsigned& value) {
    unsigned digits = 0;
    value = 0;
    while (digits < width && at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
      value = value * 10 + static_cast<unsigned>(text_[at_] - '0');
      ++at_;
      ++digits;
    }
    return digits > 0;
  }

  bool literal(char c) {
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

// read_date_time is the date/time facility: the pattern, then a real calendar date
// (proleptic Gregorian) and time of day, leap second allowed.
[[nodiscard]] Result<DateTime> read_date_time(std::string_view text) {
  FieldScanner scan(text);
  DateTime t;
  unsigned year = 0;
  // The && chain stops at the first mismatch. Text after the 'Z' goes unnoticed here;
  // parse_timestamp refuses it.
  const bool read = scan.field(4, year) && scan.literal('-') && scan.field(2, t.month) && scan.literal('-') &&
                    scan.field(2, t.day) && scan.literal('T') && scan.field(2, t.hour) && scan.literal(':') &&
                    scan.field(2, t.minute) && scan.literal(':') && scan.field(2, t.second) && scan.literal('Z');
  if (!read) return fail("time stamp does not match %Y-%m-%dT%H:%M:%SZ");
  t.year = static_cast<int>(year);
  const std::chrono::year_month_day date{std::chrono::year{t.year}, std::chrono::month{t.month},
                                         std::chrono::day{t.day}};
  // date.ok() knows month lengths and leap years: 2023-02-29 fails, 2024-02-29 passes. Second 60
  // gets through here but not through parse_timestamp.
  if (!date.ok() || t.hour > 23 || t.minute > 59 || t.second > 60) return fail("time stamp out of range");
  return t;
}

// The value must have no more digits than width, or the zero count goes negative and turns into a
// huge size. For value 7 and width 2 it appends one '0', then "7".
void append_padded(std::string& out, unsigned value, int width) {
  char digits[8];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(static_cast<std::size_t>(width - (end - digits)), '0');
  out.append(digits, end);
}

std::string format_date_time(const DateTime& t) {
  std::string text;
  text.reserve(20);
  append_padded(text, static_cast<unsigned>(t.year), 4);
  text += '-';
  append_padded(text, t.month, 2);
  text += '-';
  append_padded(text, t.day, 2);
  text += 'T';
  append_padded(text, t.hour, 2);
  text += ':';
  append_padded(text, t.minute, 2);
  text += ':';
  append_padded(text, t.second, 2);
  text += 'Z';
  return text;
}

// Needs a date already known to be valid. 1970-01-02 gives 1, and dates before 1970 give negative
// counts.
std::int64_t days_since_epoch(int year, unsigned month, unsigned day) {
  const std::chrono::sys_days date{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}};
  return date.time_since_epoch().count();
}

// read_u32 is the number reader of version pieces: an optional '+', then decimal digits.
[[nodiscard]] Result<std::uint32_t> read_u32(std::string_view piece) {
  if (piece.empty()) return fail("cannot parse integer from empty string");
  // A lone "+" is not skipped, so it fails below as an invalid digit.
  std::size_t at = piece.front() == '+' && piece.size() > 1 ? 1 : 0;
  std::uint64_t value = 0;
  for (; at < piece.size(); ++at) {
    const char c = piece[at];
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after each digit keeps value within 32 bits before the next multiplication, so the
    // 64-bit sum cannot wrap however long the piece is.
    if (value > std::numeric_limits<std::uint32_t>::max()) return fail("number too large to fit in target type");
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

Result<std::int64_t> parse_timestamp(std::string_view text) {
  const DateTime t = TRY(read_date_time(text));
  // The length test must come first: substr throws when its start lies past the end of the text.
  if (text.size() != 20 || text.substr(0, 4) == "0000" || text.substr(16, 4) == ":60Z") return fail("UTC");
  // Catches what the length test misses: "2024-1-05T00:00:00Zx" also has 20 characters, but is
  // written back as "2024-01-05T00:00:00Z".
  if (format_date_time(t) != text) return fail("UTC");
  // 1970-01-02T01:00:00Z gives 1 * 86400 + 3600 = 90000.
  return days_since_epoch(t.year, t.month, t.day) * kDay + t.hour * 3600 + t.minute * 60 + t.second;
}

Result<std::string> format_timestamp(std::int64_t seconds) {
  constexpr std::int64_t kFirst = -62135596800;  // 0001-01-01T00:00:00Z
  constexpr std::int64_t kLast = 253402300799;   // 9999-12-31T23:59:59Z
  // Within these bounds the year has at most four digits, as append_padded requires.
  if (seconds < kFirst || seconds > kLast) return fail("UTC");
  std::int64_t days = seconds / kDay;
  std::int64_t rest = seconds % kDay;
  // Division truncates toward zero, so -1 gives day 0 and rest -1. The correction makes that day
  // -1 and rest 86399, which is 1969-12-31T23:59:59Z.
  if (rest < 0) {
    rest += kDay;
    --days;
  }
  const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{days}}};
  DateTime t;
  t.year = static_cast<int>(date.year());
  t.month = static_cast<unsigned>(date.month());
  t.day = static_cast<unsigned>(date.day());
  t.hour = static_cast<unsigned>(rest / 3600);
  t.minute = static_cast<unsigned>(rest / 60 % 60);
  t.second = static_cast<unsigned>(rest % 60);
  return format_date_time(t);
}

Result<> check_validity_window(std::string_view issued_at, std::string_view expires_at, std::int64_t days,
                               std::int64_t now) {
  const std::int64_t issued = TRY(parse_timestamp(issued_at));
  const std::int64_t expires = TRY(parse_timestamp(expires_at));
  // Accepted stamps lie within years 1..9999, so no span overflows; a lifetime beyond
  // that range limits nothing.
  const bool span_ok =
      days >= 0 && (days > std::numeric_limits<std::int64_t>::max() / kDay || expires - issued <= days * kDay);
  // The window is half-open: now may equal issued but not expires. With days at 0 nothing passes,
  // because expires must be later than issued.
  if (now >= issued && expires > issued && now < expires && span_ok) return {};
  return fail("clock or expiry");
}

Result<VersionTriple> parse_version(std::string_view text) {
  // Each piece is read and judged before the next is looked at; a missing piece reads
  // as an empty one.
  std::uint32_t values[3] = {0, 0, 0};
  std::string_view rest = text;
  bool more = true;
  for (std::uint32_t& value : values) {
    const std::size_t dot = more ? rest.find('.') : std::string_view::npos;
    const std::string_view piece = more ? rest.substr(0, dot) : std::string_view();
    // From here on, more says whether a dot followed this piece. For "1.2" it turns false after
    // "2", so the third piece is empty and read_u32 refuses it.
    more = more && dot != std::string_view::npos;
    if (more) rest.remove_prefix(dot + 1);
    value = TRY(read_u32(piece));
    // Comparing with the number's own text refuses "01" and "+1", which read_u32 accepts. Values
    // stay below 2^31.
    if (value >= 2147483648U || std::to_string(value) != piece) return fail("version");
  }
  if (more) return fail("version");
  return VersionTriple{values[0], values[1], values[2]};
}

// Gives back exactly the text that parse_version accepted.
std::string version_text(const VersionTriple& v) {
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

}  // namespace distribution
