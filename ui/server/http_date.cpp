/*
 * Formats and parses HTTP dates and formats access-log times. Formatting uses gmtime_r or
 * localtime_r with fixed English name tables. Parsing tries three sscanf patterns in turn, each
 * accepted only when %n shows the whole text was consumed. A match goes through toTime, which
 * converts via timegm, so the result is seconds since the epoch in UTC.
 */
#include "http_date.h"

#include <cstdio>
#include <cstring>

namespace varelon::server
{
namespace
{
// Fixed English names: the process locale must not change what goes on the wire.
constexpr const char* dayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* monthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Exact and case-sensitive: "Nov" gives 10, while "nov" or "Novem" gives -1, which toTime refuses.
int monthIndex(const char* name)
{
    for (int i = 0; i < 12; ++i)
        if (std::strncmp(name, monthNames[i], 3) == 0 && name[3] == '\0')
            return i;
    return -1;
}

std::optional<std::time_t> toTime(int year, int month, int day, int hour, int minute, int second)
{
    // Only the field ranges are checked; 60 seconds is allowed for a leap second.
    if (month < 0 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    std::tm utc{};
    utc.tm_year = year - 1900;
    utc.tm_mon = month;
    utc.tm_mday = day;
    utc.tm_hour = hour;
    utc.tm_min = minute;
    utc.tm_sec = second;
    // timegm reads the fields as UTC whatever the process time zone is.
    return timegm(&utc);
}
} // namespace

std::string formatHttpDate(std::time_t when)
{
    std::tm utc{};
    gmtime_r(&when, &utc);
    // The formatted date is 29 characters, well inside this buffer.
    char text[40];
    std::snprintf(text, sizeof(text), "%s, %02d %s %04d %02d:%02d:%02d GMT", dayNames[utc.tm_wday],
                  utc.tm_mday, monthNames[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                  utc.tm_sec);
    return text;
}

std::optional<std::time_t> parseHttpDate(const std::string& text)
{
    char day[16] = {}, month[4] = {};
    int date = 0, year = 0, hour = 0, minute = 0, second = 0, consumed = 0;
    const char* s = text.c_str();

    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    if (std::sscanf(s, "%3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d GMT%n", day, &date, month, &year, &hour,
                    &minute, &second, &consumed) == 7 &&
        s[consumed] == '\0')
        return toTime(year, monthIndex(month), date, hour, minute, second);

    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
    consumed = 0;
    if (std::sscanf(s, "%15[A-Za-z], %2d-%3[A-Za-z]-%2d %2d:%2d:%2d GMT%n", day, &date, month, &year, &hour,
                    &minute, &second, &consumed) == 7 &&
        s[consumed] == '\0')
        return toTime(year + (year < 70 ? 2000 : 1900), monthIndex(month), date, hour, minute, second);

    // asctime: "Sun Nov  6 08:49:37 1994"
    consumed = 0;
    // The space before "%2d" absorbs asctime's padding, so "Nov  6" reads day 6.
    if (std::sscanf(s, "%3[A-Za-z] %3[A-Za-z] %2d %2d:%2d:%2d %4d%n", day, month, &date, &hour, &minute,
                    &second, &year, &consumed) == 7 &&
        s[consumed] == '\0')
        return toTime(year, monthIndex(month), date, hour, minute, second);

    return std::nullopt;
}

std::string formatCommonLogTime(std::time_t when)
{
    std::tm local{};
    localtime_r(&when, &local);
    // tm_gmtoff is seconds east of UTC: -25200 gives -420 minutes, printed as "-0700".
    const long offsetMinutes = local.tm_gmtoff / 60;
    const long magnitude = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    char text[64];
    std::snprintf(text, sizeof(text), "%02d/%s/%04d:%02d:%02d:%02d %c%02ld%02ld", local.tm_mday,
                  monthNames[local.tm_mon], local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec,
                  offsetMinutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
    return text;
}
} // namespace varelon::server
