// Header rules shared by every response, and the Retry-After value with its
// strict HTTP-date reader (curl_getdate accepts wrong weekdays, zone names and
// impossible days, so it is not used).

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "distribution/service.hpp"

namespace distribution {

namespace {

// Looks up a header by name, accepting only a single printable value, and builds two rules on that
// lookup: refusing encoded or multipart bodies, and turning Retry-After into a Delay. The delay
// text is tried first as plain seconds, then as a date in one of three layouts. Each date reader
// moves a Cursor across the text to fill DateFields, and to_seconds then checks the ranges and the
// weekday before converting to epoch seconds. Text that fits none of these gives a default Delay,
// not an error. Only retry_after reads the clock; the functions under it take the time as an
// argument.
bool visible_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7e);
  });
}

// ---- HTTP dates -------------------------------------------------------------

constexpr std::array<std::string_view, 7> kDayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDayNames = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                           "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// days_from_civil: days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the last months of the year before, so a leap day falls at the
  // end of the counted year.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + static_cast<unsigned>(m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1994-11-06, era is 4, yoe 394, doy 250 and doe 144155, so the result is 584388 + 144155 -
  // 719468 = 9075.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap_year(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12 because it indexes the table unchecked; read_month guarantees that for
// to_seconds.
unsigned days_in_month(std::int64_t y, unsigned m) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap_year(y) ? 29 : kDays[m - 1];
}

// Cursor reads the fixed fields of a date, failing on the first mismatch.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}
  bool literal(std::string_view s) {
    // A mismatch consumes nothing, so name can try its next entry and read_asctime can fall back
    // to a two-digit day.
    if (!text_.starts_with(s)) return false;
    text_.remove_prefix(s.size());
    return true;
  }
  // digits reads exactly `count` ASCII digits.
  std::optional<unsigned> digits(std::size_t count) {
    if (text_.size() < count) return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      char c = text_[i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    text_.remove_prefix(count);
    return value;
  }
  // The result is the index of the matching entry, so the order of the tables carries meaning:
  // Sunday is 0, as to_seconds expects, and read_month adds 1.
  template <std::size_t N>
  std::optional<unsigned> name(const std::array<std::string_view, N>& names) {
    for (std::size_t i = 0; i < N; ++i) {
      if (literal(names[i])) return static_cast<unsigned>(i);
    }
    return std::nullopt;
  }
  bool at_end() const { return text_.empty(); }

 private:
  std::string_view text_;
};

struct DateFields {
  unsigned weekday = 0;
  std::int64_t year = 0;
  unsigned month = 0;  // 1..12
  unsigned day = 0;
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
};

bool read_time(Cursor& c, DateFields& f) {
  auto h = c.digits(2);
  if (!h || !c.literal(":")) return false;
  auto m = c.digits(2);
  if (!m || !c.literal(":")) return false;
  auto s = c.digits(2);
  if (!s) return false;
  f.hour = *h;
  f.minute = *m;
  f.second = *s;
  return true;
}

bool read_month(Cursor& c, DateFields& f) {
  auto m = c.name(kMonths);
  if (!m) return false;
  f.month = *m + 1;
  return true;
}

// The forms that open with the weekday: "WEEKDAY, DD<sep>Mon<sep>YEAR HH:MM:SS GMT", the year
// as written.
std::optional<DateFields> read_weekday_first(std::string_view text, const std::array<std::string_view, 7>& days,
                                             std::string_view separator, std::size_t year_digits) {
  Cursor c(text);
  DateFields f;
  auto wd = c.name(days);
  if (!wd || !c.literal(", ")) return std::nullopt;
  f.weekday = *wd;
  auto d = c.digits(2);
  if (!d || !c.literal(separator) || !read_month(c, f) || !c.literal(separator)) return std::nullopt;
  f.day = *d;
  auto y = c.digits(year_digits);
  if (!y || !c.literal(" ") || !read_time(c, f) || !c.literal(" GMT") || !c.at_end()) return std::nullopt;
  f.year = *y;
  return f;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<DateFields> read_imf_fixdate(std::string_view text) {
  return read_weekday_first(text, kDayNames, " ", 4);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<DateFields> read_rfc850(std::string_view text, std::int64_t now_year) {
  auto f = read_weekday_first(text, kLongDayNames, "-", 2);
  if (!f) return std::nullopt;
  // A two-digit year more than 50 years ahead means the latest past year with those digits.
  std::int64_t century = now_year - now_year % 100;
  // With now_year 2025, "94" first becomes 2094, which is past 2075 and drops to 1994, while "70"
  // stays 2070.
  f->year += century;
  if (f->year > now_year + 50) f->year -= 100;
  return f;
}

// "Sun Nov  6 08:49:37 1994"
std::optional<DateFields> read_asctime(std::string_view text) {
  Cursor c(text);
  DateFields f;
  auto wd = c.name(kDayNames);
  if (!wd || !c.literal(" ") || !read_month(c, f) || !c.literal(" ")) return std::nullopt;
  f.weekday = *wd;
  std::optional<unsigned> d;
  // The space after the month is already consumed; a second one is the padding of a one-digit day,
  // as in "Nov  6".
  if (c.literal(" ")) {
    d = c.digits(1);
  } else {
    d = c.digits(2);
  }
  if (!d || !c.literal(" ") || !read_time(c, f) || !c.literal(" ")) return std::nullopt;
  f.day = *d;
  auto y = c.digits(4);
  if (!y || !c.at_end()) return std::nullopt;
  f.year = *y;
  return f;
}

std::optional<std::int64_t> to_seconds(const DateFields& f) {
  if (f.day < 1 || f.day > days_in_month(f.year, f.month)) return std::nullopt;
  // Second 60 is a leap second; it counts as the first second of the next minute.
  if (f.hour > 23 || f.minute > 59 || f.second > 60) return std::nullopt;
  std::int64_t days = days_from_civil(f.year, f.month, f.day);
  // The remainder is negative for days before 1970, hence the + 7. Day 9075 leaves 3, and 3 + 7 +
  // 4 = 14 gives 0, a Sunday.
  auto weekday = static_cast<unsigned>(((days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
  if (weekday != f.weekday) return std::nullopt;
  return days * 86400 + f.hour * 3600 + f.minute * 60 + f.second;
}

// unsigned_seconds reads [+]DIGITS; nullopt when not a number or past 64 bits.
std::optional<std::uint64_t> unsigned_seconds(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying so that n cannot wrap: after 1844674407370955161 a digit 5 still
    // fits exactly, a 6 is refused.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

}  // namespace

// At most one layout can match: "Sunday, " also starts with "Sun", but the first reader then fails
// on its ", " and the next one starts again from the whole text. now_year matters only for the
// two-digit year.
std::optional<std::int64_t> parse_http_date(std::string_view text, std::int64_t now_year) {
  std::optional<DateFields> fields = read_imf_fixdate(text);
  if (!fields) fields = read_rfc850(text, now_year);
  if (!fields) fields = read_asctime(text);
  if (!fields) return std::nullopt;
  return to_seconds(*fields);
}

Delay retry_after_value(std::string_view value, std::chrono::system_clock::time_point now) {
  if (auto seconds = unsigned_seconds(value)) return Delay{*seconds, 0};
  const auto since_epoch = now.time_since_epoch();
  // Rounding down, not toward zero, keeps the remainder between 0 and 999999999 ns even for a
  // clock before 1970.
  const auto whole = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const std::int64_t now_s = whole.count();
  const auto now_ns = static_cast<std::uint32_t>(std::chrono::nanoseconds(since_epoch - whole).count());
  const auto today = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(now));
  auto date = parse_http_date(value, static_cast<int>(today.year()));
  if (!date || *date <= now_s) return Delay{};
  auto ahead = static_cast<std::uint64_t>(*date - now_s);
  if (now_ns == 0) return Delay{ahead, 0};
  // ahead is at least 1 here, so the subtraction cannot wrap. With now 0.25 s into its second and
  // a date 10 s after that second began, the wait is 9 s and 750000000 ns.
  return Delay{ahead - 1, 1000000000u - now_ns};
}

Delay retry_after(const HttpResponse& response) {
  auto value = header_text(response, "Retry-After");
  if (!value) return Delay{};
  return retry_after_value(*value, std::chrono::system_clock::now());
}

Result<std::string> header_text(std::span<const HttpHeader> headers, std::string_view name) {
  std::vector<std::string_view> values;
  for (const HttpHeader& header : headers) {
    if (ascii_iequal(header.name, name)) values.emplace_back(header.value);
  }
  if (values.empty()) return fail("missing header");
  // Every value is checked before the count, so two headers of which one holds a control byte
  // report "header value", not "duplicate header"; the fuzz target for these rules expects that
  // order.
  if (!std::all_of(values.begin(), values.end(), visible_text)) return fail("header value");
  if (values.size() > 1) return fail("duplicate header");
  return std::string(values.front());
}

Result<std::string> header_text(const HttpResponse& response, std::string_view name) {
  return header_text(response.headers(), name);
}

Result<> check_encoding(std::span<const HttpHeader> headers) {
  // header_text fails on a missing header, but absence is acceptable here, so presence is asked
  // first and only then do its errors count.
  const auto present = [&](std::string_view name) {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const HttpHeader& header) { return ascii_iequal(header.name, name); });
  };
  if (present("Content-Encoding")) {
    std::string encoding = TRY(header_text(headers, "Content-Encoding"));
    if (!ascii_iequal(encoding, "identity")) return fail("unexpected encoding");
  }
  if (present("Content-Type")) {
    std::string type = TRY(header_text(headers, "Content-Type"));
    // "Multipart/Mixed; boundary=x" is cut at the ';' and lowered to "multipart/mixed", which is
    // refused. Without a ';' find returns npos and substr keeps the whole value.
    const std::string media = to_ascii_lower(trim_blanks(std::string_view(type).substr(0, type.find(';'))));
    if (media.starts_with("multipart/")) return fail("multipart");
  }
  return {};
}

Result<> check_encoding(const HttpResponse& response) { return check_encoding(response.headers()); }

}  // namespace distribution
