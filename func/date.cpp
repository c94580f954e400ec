// Date and time functions: julianday, date, time, datetime, strftime and the
// CURRENT_* forms. Every call parses its time string into one DateRecord,
// applies the modifiers in order and formats the result. Times are
// proleptic Gregorian, UTC unless "localtime" moves them.
#include "func/func.h"

#include <cmath>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "main/registry.h"
#include "os/os.h"
#include "util/util.h"
#include "vdbe/vdbe.h"

namespace {

struct DateRecord {
  double julianDay;
  int year, month, day;
  int hour, minute;
  int tzMinutes;
  double seconds;
  u8 ymdValid, hmsValid, jdValid, tzValid;
  // Set when the time string was a bare number, the only case in which
  // "unixepoch" may reinterpret it: a text date with an offset also has a
  // current Julian day, but it is not a count of seconds.
  u8 fromNumber;
};

constexpr i64 kMsPerDay = 86400000;
// Beyond this bound (about 270 million years) a year no longer fits the
// record's 32-bit field once modifiers have moved it.
constexpr double kMaxJulianDay = 1.0e11;
// The civil day number of 1970-01-01.
constexpr i64 kUnixEpochDay = 2440588;

i64 floorDiv(i64 a, i64 b) {
  i64 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
  return q;
}
i64 floorMod(i64 a, i64 b) { return a - floorDiv(a, b) * b; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// One fixed-width group of getDigits.
struct DigitGroup {
  int count;
  int minimum;
  int maximum;
  char separator;
  int *out;
};

// Reads the groups in order; returns how many were stored.
int getDigits(const char *z, std::initializer_list<DigitGroup> groups) {
  int stored = 0;
  for (const DigitGroup &g : groups) {
    int value = 0;
    for (int k = 0; k < g.count; k++) {
      if (!isDigit(*z)) return stored;
      value = value * 10 + (*z - '0');
      z++;
    }
    if (value < g.minimum || value > g.maximum) return stored;
    if (g.separator != 0 && *z != g.separator) return stored;
    *g.out = value;
    stored++;
    if (g.separator == 0) break;
    z++;
  }
  return stored;
}

// "+HH:MM", "-HH:MM", "Z" or nothing, then only spaces. 0 on success.
int parseTimezone(const char *z, DateRecord *p) {
  while (isSpace(*z)) z++;
  p->tzMinutes = 0;
  int sign = 0;
  if (*z == '-') {
    sign = -1;
  } else if (*z == '+') {
    sign = 1;
  } else if (*z == 'Z' || *z == 'z') {
    z++;
  }
  if (sign != 0) {
    z++;
    int hh = 0, mm = 0;
    if (getDigits(z, {{2, 0, 14, ':', &hh}, {2, 0, 59, 0, &mm}}) != 2) return 1;
    z += 5;
    p->tzMinutes = sign * (hh * 60 + mm);
  }
  while (isSpace(*z)) z++;
  return *z != 0;
}

// HH:MM[:SS[.fraction]] and a time zone. 0 on success.
int parseHhMmSs(const char *z, DateRecord *p) {
  int h = 0, m = 0, s = 0;
  double ms = 0.0;
  if (getDigits(z, {{2, 0, 24, ':', &h}, {2, 0, 59, 0, &m}}) != 2) return 1;
  z += 5;
  if (*z == ':') {
    z++;
    if (getDigits(z, {{2, 0, 59, 0, &s}}) != 1) return 1;
    z += 2;
    if (*z == '.' && isDigit(z[1])) {
      double scale = 1.0;
      z++;
      while (isDigit(*z)) {
        ms = ms * 10.0 + (*z - '0');
        scale *= 10.0;
        z++;
      }
      ms /= scale;
    }
  }
  p->jdValid = 0;
  p->hmsValid = 1;
  p->hour = h;
  p->minute = m;
  p->seconds = s + ms;
  if (parseTimezone(z, p)) return 1;
  p->tzValid = p->tzMinutes != 0;
  return 0;
}

// Whole days from 4714-11-24 B.C. noon to noon of the given date. Floor
// division keeps negative years and months on the proleptic calendar.
i64 dayNumber(i64 y, i64 m, i64 d) {
  if (m <= 2) {
    y--;
    m += 12;
  }
  const i64 a = floorDiv(y, 100);
  const i64 b = 2 - a + floorDiv(a, 4);
  return floorDiv(1461 * (y + 4716), 4) + (306001 * (m + 1)) / 10000 + d + b - 1524;
}

void clearYMD_HMS_TZ(DateRecord *p) {
  p->ymdValid = 0;
  p->hmsValid = 0;
  p->tzValid = 0;
}

void computeJD(DateRecord *p) {
  if (p->jdValid) return;
  i64 y = 2000, m = 1, d = 1;
  if (p->ymdValid) {
    y = p->year;
    m = p->month;
    d = p->day;
  }
  p->julianDay = static_cast<double>(dayNumber(y, m, d)) - 0.5;
  p->jdValid = 1;
  if (p->hmsValid) {
    p->julianDay += (p->hour * 3600.0 + p->minute * 60.0 + p->seconds) / 86400.0;
    if (p->tzValid) {
      p->julianDay -= p->tzMinutes * 60.0 / 86400.0;
      clearYMD_HMS_TZ(p);
    }
  }
}

bool julianDayInRange(double jd) { return jd > -kMaxJulianDay && jd < kMaxJulianDay; }

// The instant as a civil day number (floor(JD + 0.5)) and the milliseconds
// into that day, rounded once, so that date and time come from the same
// value: a time that rounds up to midnight moves the date with it. The day is
// split off before scaling, so distant days keep their exact number.
struct DayMs {
  i64 day;
  i64 ms;
};
DayMs splitJulian(const DateRecord *p) {
  const double x = p->julianDay + 0.5;
  const double whole = std::floor(x);
  DayMs out{static_cast<i64>(whole), std::llround((x - whole) * static_cast<double>(kMsPerDay))};
  if (out.ms >= kMsPerDay) {
    out.day++;
    out.ms -= kMsPerDay;
  }
  return out;
}

i64 civilDay(const DateRecord *p) { return splitJulian(p).day; }

void computeYMD(DateRecord *p) {
  if (p->ymdValid) return;
  if (!p->jdValid) {
    p->year = 2000;
    p->month = 1;
    p->day = 1;
  } else {
    const i64 z = civilDay(p);
    i64 a = floorDiv(z * 100 - 186721625, 3652425);
    a = z + 1 + a - floorDiv(a, 4);
    const i64 b = a + 1524;
    const i64 c = floorDiv(b * 100 - 12210, 36525);
    const i64 d = floorDiv(36525 * c, 100);
    const i64 e = ((b - d) * 10000) / 306001;
    p->day = static_cast<int>(b - d - (306001 * e) / 10000);
    p->month = static_cast<int>(e < 14 ? e - 1 : e - 13);
    p->year = static_cast<int>(p->month > 2 ? c - 4716 : c - 4715);
  }
  p->ymdValid = 1;
}

void computeHMS(DateRecord *p) {
  if (p->hmsValid) return;
  computeJD(p);
  const i64 ms = splitJulian(p).ms;
  p->hour = static_cast<int>(ms / 3600000);
  p->minute = static_cast<int>(ms / 60000 % 60);
  p->seconds = static_cast<double>(ms % 60000) / 1000.0;
  p->hmsValid = 1;
}

void computeYMD_HMS(DateRecord *p) {
  computeYMD(p);
  computeHMS(p);
}

// Date, time or both, optionally with an offset. 0 on success.
int parseYyyyMmDd(const char *z, DateRecord *p) {
  int neg = 0;
  if (*z == '-') {
    z++;
    neg = 1;
  }
  int y = 0, m = 0, d = 0;
  if (getDigits(z, {{4, 0, 9999, '-', &y}, {2, 1, 12, '-', &m}, {2, 1, 31, 0, &d}}) != 3) return 1;
  z += 10;
  while (isSpace(*z) || *z == 'T') z++;
  if (parseHhMmSs(z, p) == 0) {
    // time fields set
  } else if (*z == 0) {
    p->hmsValid = 0;
  } else {
    return 1;
  }
  p->jdValid = 0;
  p->ymdValid = 1;
  p->year = neg ? -y : y;
  p->month = m;
  p->day = d;
  if (p->tzValid) computeJD(p);
  return 0;
}

int parseDateOrTime(kavrel3_context *ctx, const char *z, DateRecord *p) {
  if (parseYyyyMmDd(z, p) == 0) return 0;
  if (parseHhMmSs(z, p) == 0) return 0;
  if (kavrel3StrICmp(z, "now") == 0) {
    double now = 0.0;
    if (kavrel3OsCurrentTime(kavrel3_context_db_handle(ctx)->vfs, &now) != KAVREL_OK) return 1;
    *p = DateRecord{};
    p->julianDay = now;
    p->jdValid = 1;
    return 0;
  }
  if (kavrel3IsNumber(z, nullptr, KAVREL_UTF8)) {
    double r = 0.0;
    kavrel3AtoF(z, &r);
    *p = DateRecord{};
    p->julianDay = r;
    p->jdValid = 1;
    p->fromNumber = 1;
    return 0;
  }
  return 1;
}

// Local time minus UTC at the record's instant, in days.
double localtimeOffset(const DateRecord *p) {
  DateRecord x = *p;
  computeYMD_HMS(&x);
  if (x.year < 1971 || x.year >= 2038) {
    x.year = 2000;
    x.month = 1;
    x.day = 1;
    x.hour = 0;
    x.minute = 0;
    x.seconds = 0.0;
  } else {
    x.seconds = std::trunc(x.seconds + 0.5);
  }
  x.tzValid = 0;
  x.jdValid = 0;
  computeJD(&x);
  const time_t t = static_cast<time_t>((x.julianDay - 2440587.5) * 86400.0 + 0.5);
  struct tm local {};
  kavrel3_mutex *mutex = kavrel3_mutex_alloc(KAVREL_MUTEX_STATIC_MASTER);
  kavrel3_mutex_enter(mutex);
  // localtime's time-zone state is process-wide; the mutex keeps two
  // connections from reading it while the other reloads it.
  localtime_r(&t, &local);
  kavrel3_mutex_leave(mutex);
  DateRecord y{};
  y.year = local.tm_year + 1900;
  y.month = local.tm_mon + 1;
  y.day = local.tm_mday;
  y.hour = local.tm_hour;
  y.minute = local.tm_min;
  y.seconds = local.tm_sec;
  y.ymdValid = 1;
  y.hmsValid = 1;
  computeJD(&y);
  return y.julianDay - x.julianDay;
}

// A 32-bit calendar field from a real that may be anywhere; false when it
// does not fit.
bool toIntField(double v, int *out) {
  if (!(v > -2147483648.0 && v < 2147483648.0)) return false;
  *out = static_cast<int>(v);
  return true;
}

// Applies one modifier. 0 on success, 1 when it is invalid.
int parseModifier(const char *zMod, DateRecord *p) {
  char z[30];
  int n;
  for (n = 0; n < static_cast<int>(sizeof(z)) - 1 && zMod[n]; n++) {
    z[n] = static_cast<char>(kavrel3UpperToLower[static_cast<unsigned char>(zMod[n])]);
  }
  z[n] = 0;
  switch (z[0]) {
    case 'l':
      if (std::strcmp(z, "localtime") != 0) return 1;
      computeJD(p);
      if (!julianDayInRange(p->julianDay)) return 1;
      p->julianDay += localtimeOffset(p);
      clearYMD_HMS_TZ(p);
      return 0;
    case 'u':
      if (std::strcmp(z, "unixepoch") == 0) {
        if (!p->fromNumber || !p->jdValid) return 1;
        p->julianDay = p->julianDay / 86400.0 + 2440587.5;
        clearYMD_HMS_TZ(p);
        return 0;
      }
      if (std::strcmp(z, "utc") == 0) {
        computeJD(p);
        if (!julianDayInRange(p->julianDay)) return 1;
        const double c1 = localtimeOffset(p);
        p->julianDay -= c1;
        clearYMD_HMS_TZ(p);
        p->julianDay += c1 - localtimeOffset(p);
        return 0;
      }
      return 1;
    case 'w': {
      if (std::strncmp(z, "weekday ", 8) != 0) return 1;
      if (!kavrel3IsNumber(&z[8], nullptr, KAVREL_UTF8)) return 1;
      double r = 0.0;
      kavrel3AtoF(&z[8], &r);
      if (!(r >= 0.0 && r < 7.0) || r != std::trunc(r)) return 1;
      const i64 want = static_cast<i64>(r);
      computeYMD_HMS(p);
      p->tzValid = 0;
      p->jdValid = 0;
      computeJD(p);
      if (!julianDayInRange(p->julianDay)) return 1;
      const i64 w = floorMod(civilDay(p) + 1, 7);
      i64 step = want - w;
      if (step < 0) step += 7;
      p->julianDay += static_cast<double>(step);
      clearYMD_HMS_TZ(p);
      return 0;
    }
    case 's': {
      if (std::strncmp(z, "start of ", 9) != 0) return 1;
      const char *unit = &z[9];
      const bool isMonth = std::strcmp(unit, "month") == 0;
      const bool isYear = std::strcmp(unit, "year") == 0;
      if (!isMonth && !isYear && std::strcmp(unit, "day") != 0) return 1;
      if (p->jdValid && !julianDayInRange(p->julianDay)) return 1;
      computeYMD(p);
      p->hmsValid = 1;
      p->hour = 0;
      p->minute = 0;
      p->seconds = 0.0;
      p->tzValid = 0;
      p->jdValid = 0;
      if (isMonth) p->day = 1;
      if (isYear) {
        p->month = 1;
        p->day = 1;
      }
      return 0;
    }
    default:
      break;
  }
  if (z[0] != '+' && z[0] != '-' && !isDigit(z[0])) return 1;
  double r = 0.0;
  n = kavrel3AtoF(z, &r);
  if (n <= 0) return 1;
  if (z[n] == ':') {
    const char *hms = isDigit(z[0]) ? z : z + 1;
    DateRecord t{};
    if (parseHhMmSs(hms, &t)) return 1;
    computeJD(&t);
    // Only the time of day counts: '+24:00' is a whole day and adds nothing.
    double shift = t.julianDay - 0.5;
    shift -= std::floor(shift);
    if (z[0] == '-') shift = -shift;
    computeJD(p);
    clearYMD_HMS_TZ(p);
    p->julianDay += shift;
    return 0;
  }
  const char *unit = z + n;
  while (isSpace(*unit)) unit++;
  char word[16];
  int len = static_cast<int>(std::strlen(unit));
  if (len < 3 || len > 10) return 1;
  std::memcpy(word, unit, static_cast<size_t>(len));
  if (word[len - 1] == 's') len--;
  word[len] = 0;
  computeJD(p);
  if (std::strcmp(word, "day") == 0) {
    p->julianDay += r;
  } else if (std::strcmp(word, "hour") == 0) {
    p->julianDay += r / 24.0;
  } else if (std::strcmp(word, "minute") == 0) {
    p->julianDay += r / 1440.0;
  } else if (std::strcmp(word, "second") == 0) {
    p->julianDay += r / 86400.0;
  } else if (std::strcmp(word, "month") == 0) {
    if (!julianDayInRange(p->julianDay)) return 1;
    computeYMD_HMS(p);
    int m = 0;
    if (!toIntField(std::trunc(p->month + r), &m)) return 1;
    const i64 carry = m > 0 ? (static_cast<i64>(m) - 1) / 12 : (static_cast<i64>(m) - 12) / 12;
    if (!toIntField(static_cast<double>(p->year) + static_cast<double>(carry), &p->year)) return 1;
    p->month = static_cast<int>(m - carry * 12);
    p->jdValid = 0;
    computeJD(p);
    if (r != std::trunc(r)) p->julianDay += (r - std::trunc(r)) * 30.0;
  } else if (std::strcmp(word, "year") == 0) {
    if (!julianDayInRange(p->julianDay)) return 1;
    computeYMD_HMS(p);
    if (!toIntField(std::trunc(p->year + r), &p->year)) return 1;
    p->jdValid = 0;
    computeJD(p);
  } else {
    return 1;
  }
  clearYMD_HMS_TZ(p);
  return 0;
}

// Parses the time string and applies the modifiers. 0 on success, 1 when
// any of them is invalid or NULL, or the instant lies beyond what the record
// can hold.
int isDate(kavrel3_context *ctx, int argc, kavrel3_value **argv, DateRecord *p) {
  *p = DateRecord{};
  if (argc == 0) {
    if (parseDateOrTime(ctx, "now", p)) return 1;
  } else {
    const unsigned char *z = kavrel3_value_text(argv[0]);
    if (!z || parseDateOrTime(ctx, reinterpret_cast<const char *>(z), p)) return 1;
  }
  for (int i = 1; i < argc; i++) {
    const unsigned char *z = kavrel3_value_text(argv[i]);
    if (!z || parseModifier(reinterpret_cast<const char *>(z), p)) return 1;
    // An instant beyond the bound stays invalid even if a later modifier
    // would bring it back: the fields in between were never meaningful.
    if (p->jdValid && !julianDayInRange(p->julianDay)) return 1;
  }
  computeJD(p);
  return julianDayInRange(p->julianDay) ? 0 : 1;
}

// Writes v as "%0*lld" does: zero padded to `width` characters, a '-'
// counted in the width; returns the end.
char *putInt(char *z, i64 v, int width) {
  char digits[24];
  int n = 0;
  const bool neg = v < 0;
  u64 u = neg ? 0 - static_cast<u64>(v) : static_cast<u64>(v);
  do {
    digits[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (neg) {
    *z++ = '-';
    width--;
  }
  for (int k = n; k < width; k++) *z++ = '0';
  while (n > 0) *z++ = digits[--n];
  return z;
}

char *putDate(char *z, const DateRecord *p) {
  z = putInt(z, p->year, 4);
  *z++ = '-';
  z = putInt(z, p->month, 2);
  *z++ = '-';
  return putInt(z, p->day, 2);
}

char *putTime(char *z, const DateRecord *p) {
  z = putInt(z, p->hour, 2);
  *z++ = ':';
  z = putInt(z, p->minute, 2);
  *z++ = ':';
  return putInt(z, static_cast<i64>(p->seconds), 2);
}

void resultText(kavrel3_context *ctx, const char *z, const char *end) {
  kavrel3_result_text(ctx, z, static_cast<int>(end - z), KAVREL_TRANSIENT);
}

void juliandayFunc(kavrel3_context *ctx, int argc, kavrel3_value **argv) {
  DateRecord x;
  if (isDate(ctx, argc, argv, &x) == 0) kavrel3_result_double(ctx, x.julianDay);
}

void datetimeFunc(kavrel3_context *ctx, int argc, kavrel3_value **argv) {
  DateRecord x;
  if (isDate(ctx, argc, argv, &x) != 0) return;
  computeYMD_HMS(&x);
  char buf[64];
  char *z = putDate(buf, &x);
  *z++ = ' ';
  resultText(ctx, buf, putTime(z, &x));
}

void timeFunc(kavrel3_context *ctx, int argc, kavrel3_value **argv) {
  DateRecord x;
  if (isDate(ctx, argc, argv, &x) != 0) return;
  computeHMS(&x);
  char buf[32];
  resultText(ctx, buf, putTime(buf, &x));
}

void dateFunc(kavrel3_context *ctx, int argc, kavrel3_value **argv) {
  DateRecord x;
  if (isDate(ctx, argc, argv, &x) != 0) return;
  computeYMD(&x);
  char buf[32];
  resultText(ctx, buf, putDate(buf, &x));
}

void strftimeFunc(kavrel3_context *ctx, int argc, kavrel3_value **argv) {
  if (argc == 0) return;
  const auto *zFmt = reinterpret_cast<const char *>(kavrel3_value_text(argv[0]));
  DateRecord x;
  if (!zFmt || isDate(ctx, argc - 1, argv + 1, &x) != 0) return;
  // Sized in 64 bits: a long format of %J conversions must meet the length
  // limit, not wrap past it.
  i64 n = 1;
  for (const char *c = zFmt; *c; c++) {
    if (*c != '%') {
      n++;
      continue;
    }
    switch (*++c) {
      case 'd':
      case 'H':
      case 'm':
      case 'M':
      case 'S':
      case 'W':
        n += 2;
        break;
      case 'w':
      case '%':
        n++;
        break;
      case 'f':
        n += 9;
        break;
      case 'j':
        n += 4;
        break;
      case 'Y':
        n += 11;
        break;
      case 's':
      case 'J':
        n += 51;
        break;
      default:
        return;
    }
  }
  char local[100];
  char *out = local;
  if (n > static_cast<i64>(sizeof(local))) {
    if (n > kavrel3_context_db_handle(ctx)->limits[KAVREL_LIMIT_LENGTH]) {
      kavrel3_result_error_toobig(ctx);
      return;
    }
    out = static_cast<char *>(kavrel3_malloc(static_cast<int>(n)));
    if (!out) {
      kavrel3_result_error_nomem(ctx);
      return;
    }
  }
  computeYMD_HMS(&x);
  char *z = out;
  for (const char *c = zFmt; *c; c++) {
    if (*c != '%') {
      *z++ = *c;
      continue;
    }
    switch (*++c) {
      case 'd':
        z = putInt(z, x.day, 2);
        break;
      case 'H':
        z = putInt(z, x.hour, 2);
        break;
      case 'm':
        z = putInt(z, x.month, 2);
        break;
      case 'M':
        z = putInt(z, x.minute, 2);
        break;
      case 'S':
        z = putInt(z, static_cast<i64>(x.seconds), 2);
        break;
      case 'f': {
        double s = x.seconds;
        if (s > 59.999) s = 59.999;
        kavrel3_snprintf(7, z, "%06.3f", s);
        z += std::strlen(z);
        break;
      }
      case 'Y':
        z = putInt(z, x.year, 4);
        break;
      case 'W':
      case 'j': {
        const i64 today = civilDay(&x);
        const i64 dayOfYear = today - dayNumber(x.year, 1, 1);
        if (*c == 'W') {
          const i64 w = floorMod(today, 7);
          z = putInt(z, (dayOfYear + 7 - w) / 7, 2);
        } else {
          z = putInt(z, dayOfYear + 1, 3);
        }
        break;
      }
      case 'w':
        z = putInt(z, floorMod(civilDay(&x) + 1, 7), 1);
        break;
      case 's': {
        const DayMs t = splitJulian(&x);
        z = putInt(z, (t.day - kUnixEpochDay) * 86400 + t.ms / 1000, 1);
      } break;
      case 'J':
        kavrel3_snprintf(51, z, "%.16g", x.julianDay);
        z += std::strlen(z);
        break;
      default:
        *z++ = '%';
        break;
    }
  }
  resultText(ctx, out, z);
  if (out != local) kavrel3_free(out);
}

void ctimeFunc(kavrel3_context *ctx, int, kavrel3_value **) { timeFunc(ctx, 0, nullptr); }
void cdateFunc(kavrel3_context *ctx, int, kavrel3_value **) { dateFunc(ctx, 0, nullptr); }
void ctimestampFunc(kavrel3_context *ctx, int, kavrel3_value **) { datetimeFunc(ctx, 0, nullptr); }

struct DateFuncEntry {
  const char *name;
  int argCount;
  void (*func)(kavrel3_context *, int, kavrel3_value **);
};

constexpr DateFuncEntry aFuncs[] = {
    {"julianday", -1, juliandayFunc},
    {"date", -1, dateFunc},
    {"time", -1, timeFunc},
    {"datetime", -1, datetimeFunc},
    {"strftime", -1, strftimeFunc},
    {"current_time", 0, ctimeFunc},
    {"current_timestamp", 0, ctimestampFunc},
    {"current_date", 0, cdateFunc},
};

}  // namespace

void kavrel3RegisterDateTimeFunctions(kavrel3 *db) {
  for (const DateFuncEntry &e : aFuncs) {
    kavrel3CreateFunc(db, e.name, e.argCount, KAVREL_UTF8, nullptr, e.func, nullptr, nullptr);
  }
}
