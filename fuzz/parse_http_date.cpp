// HTTP dates and Retry-After values: any input either parses or gives nothing; a date that
// parses is exactly what writing its time in one of the three forms gives back, and a delay is
// always a normal value that agrees with the date.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "distribution/service.hpp"

namespace {

constexpr std::int64_t kNowYear = 2026;
constexpr std::int64_t kNow = 1780315200;  // 2026-06-01T12:00:00Z

constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                  "Thursday", "Friday", "Saturday"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct Civil {
  long long year;
  unsigned month;  // 1..12
  unsigned day;
  unsigned weekday;  // 0 is Sunday
  unsigned hour;
  unsigned minute;
  unsigned second;
};

Civil civil(std::int64_t seconds) {
  using namespace std::chrono;
  const sys_seconds t{std::chrono::seconds(seconds)};
  const sys_days day = floor<days>(t);
  const year_month_day ymd(day);
  const hh_mm_ss<std::chrono::seconds> time(t - day);
  return {static_cast<int>(ymd.year()),
          static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day()),
          weekday(day).c_encoding(),
          static_cast<unsigned>(time.hours().count()),
          static_cast<unsigned>(time.minutes().count()),
          static_cast<unsigned>(time.seconds().count())};
}

// writings gives the forms of a time: IMF, RFC 850, then asctime with its day padded by a space
// and by a zero (the grammar's date3 allows both); `leap` writes second 60 of the minute before.
std::array<std::string, 4> writings(std::int64_t seconds, bool leap) {
  Civil c = civil(leap ? seconds - 1 : seconds);
  if (leap) c.second = 60;
  std::array<char, 64> buffer{};
  std::array<std::string, 4> out;
  std::snprintf(buffer.data(), buffer.size(), "%s, %02u %s %04lld %02u:%02u:%02u GMT", kDays[c.weekday], c.day,
                kMonths[c.month - 1], c.year, c.hour, c.minute, c.second);
  out[0] = buffer.data();
  std::snprintf(buffer.data(), buffer.size(), "%s, %02u-%s-%02lld %02u:%02u:%02u GMT", kLongDays[c.weekday], c.day,
                kMonths[c.month - 1], ((c.year % 100) + 100) % 100, c.hour, c.minute, c.second);
  out[1] = buffer.data();
  std::snprintf(buffer.data(), buffer.size(), "%s %s %2u %02u:%02u:%02u %04lld", kDays[c.weekday], kMonths[c.month - 1],
                c.day, c.hour, c.minute, c.second, c.year);
  out[2] = buffer.data();
  std::snprintf(buffer.data(), buffer.size(), "%s %s %02u %02u:%02u:%02u %04lld", kDays[c.weekday],
                kMonths[c.month - 1], c.day, c.hour, c.minute, c.second, c.year);
  out[3] = buffer.data();
  return out;
}

void check_date(std::string_view text, std::int64_t seconds) {
  const bool leap = text.find(":60") != std::string_view::npos;
  const std::array<std::string, 4> forms = writings(seconds, leap);
  const Civil c = civil(leap ? seconds - 1 : seconds);
  bool matched = text == forms[0] || text == forms[2] || text == forms[3];
  // A two-digit year stands for the one at most 50 years ahead of now and fewer than 50 behind.
  if (text == forms[1]) matched = c.year > kNowYear - 50 && c.year <= kNowYear + 50;
  if (!matched) {
    std::fprintf(stderr, "accepted \"%.*s\" as %lld\n", static_cast<int>(text.size()), text.data(),
                 static_cast<long long>(seconds));
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto seconds = distribution::parse_http_date(text, kNowYear);
  if (seconds) check_date(text, *seconds);
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(kNow)) + std::chrono::milliseconds(250);
  distribution::Delay delay = distribution::retry_after_value(text, now);
  if (delay.nanoseconds >= 1000000000u) std::abort();
  // A date ahead of now waits until that second, measured from a quarter past now's second.
  if (seconds && !text.starts_with('+') && text.find_first_not_of("0123456789") != std::string_view::npos) {
    const distribution::Delay expected =
        *seconds > kNow ? distribution::Delay{static_cast<std::uint64_t>(*seconds - kNow - 1), 750000000u}
                        : distribution::Delay{};
    if (delay != expected) std::abort();
  }
  return 0;
}
