// Date and time functions, called through the registry with a context set up
// as the interpreter sets it up.
#include <gtest/gtest.h>
#include <tcl.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "func/func_testutil.h"
#include "os/testvfs.h"
#include "tests/support/oom_harness.h"

namespace kavrel3test {
namespace {

// Tests the date and time functions against three references: tables of literal results, a small
// integer calendar model, and Tcl's clock command. text() flattens a call into one string, so
// table rows and random cases compare directly. The model (daysFromCivil(), civilFromDays() and
// Moment) first has its own round-trip test, then follows the engine through random modifier
// chains, one step at a time. LocalTimeTest repeats the comparison under a fixed TZ, which it puts
// back afterwards, and NowTest reads a clock the test sets. Random generators have fixed seeds, so
// a failing case comes up again on the next run.
class DateTest : public FuncTest {
 protected:
  // The text a call gives, or "NULL".
  std::string text(const char *name, const std::vector<std::string> &args) {
    // Arguments go in as text, numbers included: "2451545" in the table reaches the function as a
    // string, while JuliandayIsReal passes the same value as an integer.
    std::vector<Arg> values;
    for (const std::string &a : args) values.push_back(T(a));
    Result r = call(name, values);
    // A date that cannot be parsed or held is not an error: the call must still return KAVREL_OK,
    // with NULL as its value. Calls meant to fail therefore use call() directly.
    EXPECT_EQ(r.rc, KAVREL_OK) << name << " " << r.error;
    if (r.value.type == KAVREL_NULL) return "NULL";
    EXPECT_EQ(r.value.type, KAVREL_TEXT) << name;
    return r.value.bytes;
  }
};

// One call and the string text() must give for it, so "NULL" in expected means a NULL result. The
// modifiers in args apply from left to right.
struct Case {
  const char *func;
  std::vector<std::string> args;
  const char *expected;
};

TEST_F(DateTest, KnownValues) {
  // Some rows worked out: "2008-01-31" plus a month is day 31 counted from 1 February, and
  // February 2008 has 29 days, so it lands on 2 March. "+1.5 months" moves one month to 1
  // February, then half of 30 days to the 16th. "weekday 4" from Friday 2008-05-23 goes forward
  // six days to Thursday the 29th. "%f" of 59.9999 stays at 59.999 as parsed, but 59.9996 carries
  // into the next day once a modifier sends it through the millisecond count.
  const Case cases[] = {
      // Parsing: date, time, both, offsets, the T separator.
      {"datetime", {"2008-05-23 14:30:00.5"}, "2008-05-23 14:30:00"},
      {"strftime", {"%f", "2008-05-23 14:30:00.5"}, "00.500"},
      {"datetime", {"2008-05-23T14:30"}, "2008-05-23 14:30:00"},
      {"datetime", {"2008-05-23 14:30Z"}, "2008-05-23 14:30:00"},
      {"datetime", {"2008-05-23 14:30+02:00"}, "2008-05-23 12:30:00"},
      {"datetime", {"2008-05-23 23:30-01:00"}, "2008-05-24 00:30:00"},
      {"datetime", {"2008-05-23 14:30+15:00"}, "NULL"},
      {"datetime", {"2008-05-23 14:30+02:60"}, "NULL"},
      {"datetime", {"2008-05-23 14:30 x"}, "NULL"},
      {"date", {"2008-13-01"}, "NULL"},
      {"date", {"2008-05-32"}, "NULL"},
      {"date", {"08-05-23"}, "NULL"},
      {"time", {"14:30:61"}, "NULL"},
      {"time", {"14:30:00."}, "NULL"},
      {"time", {"14:30:00.123456789"}, "14:30:00"},
      {"date", {"garbage"}, "NULL"},
      // Day 1 ... 31 in every month: printed as parsed, normalised by a modifier.
      {"date", {"2008-02-31"}, "2008-02-31"},
      {"date", {"2008-02-31", "+0 days"}, "2008-03-02"},
      // Hour 24 shows as parsed, but goes through the Julian day after a modifier.
      {"time", {"24:00"}, "24:00:00"},
      {"datetime", {"2008-05-23 24:00", "+0 seconds"}, "2008-05-24 00:00:00"},
      // A time alone is on 2000-01-01.
      {"datetime", {"12:34:56"}, "2000-01-01 12:34:56"},
      // Numbers are Julian days; unixepoch only for them.
      {"datetime", {"2451545"}, "2000-01-01 12:00:00"},
      {"datetime", {"1211553000", "unixepoch"}, "2008-05-23 14:30:00"},
      {"datetime", {"-1", "unixepoch"}, "1969-12-31 23:59:59"},
      {"date", {"2008-05-23", "unixepoch"}, "NULL"},
      {"datetime", {"2008-05-23 12:00+01:00", "unixepoch"}, "NULL"},
      // Months and years overflow into the next month.
      {"date", {"2008-02-29", "+1 year"}, "2009-03-01"},
      {"date", {"2008-01-31", "+1 month"}, "2008-03-02"},
      {"date", {"2008-03-31", "-1 month"}, "2008-03-02"},
      {"date", {"2008-01-15", "-13 months"}, "2006-12-15"},
      {"date", {"2008-01-15", "+12 months"}, "2009-01-15"},
      {"datetime", {"2008-01-01", "+1.5 months"}, "2008-02-16 00:00:00"},
      {"datetime", {"2008-01-01 10:00", "+1.5 days"}, "2008-01-02 22:00:00"},
      {"datetime", {"2008-01-01 10:00", "-90 minutes"}, "2008-01-01 08:30:00"},
      {"datetime", {"2008-01-01 10:00", "+3601 seconds"}, "2008-01-01 11:00:01"},
      {"datetime", {"2008-01-01 10:00", "+25 hours"}, "2008-01-02 11:00:00"},
      {"date", {"2008-05-23", "+1 DAYS"}, "2008-05-24"},
      {"date", {"2008-05-23", "+1 da"}, "NULL"},
      {"date", {"2008-05-23", "+1 abcdefghijk"}, "NULL"},
      {"date", {"2008-05-23", "+1 fortnight"}, "NULL"},
      {"date", {"2008-05-23", "+x days"}, "NULL"},
      // Time-of-day shifts keep only the fraction of a day.
      {"datetime", {"2008-05-23 10:00", "+01:30"}, "2008-05-23 11:30:00"},
      {"datetime", {"2008-05-23 10:00", "-01:30"}, "2008-05-23 08:30:00"},
      {"datetime", {"2008-05-23 10:00", "+24:00"}, "2008-05-23 10:00:00"},
      {"datetime", {"2008-05-23 10:00", "01:00:30.5"}, "2008-05-23 11:00:30"},
      // start of, weekday.
      {"datetime", {"2008-05-23 14:30", "start of month"}, "2008-05-01 00:00:00"},
      {"datetime", {"2008-05-23 14:30", "start of year"}, "2008-01-01 00:00:00"},
      {"datetime", {"2008-05-23 14:30", "start of day"}, "2008-05-23 00:00:00"},
      {"date", {"2008-05-23", "start of week"}, "NULL"},
      {"date", {"2008-05-23", "weekday 0"}, "2008-05-25"},
      {"date", {"2008-05-25", "weekday 0"}, "2008-05-25"},
      {"date", {"2008-05-23", "weekday 4"}, "2008-05-29"},
      {"date", {"2008-05-23", "weekday 7"}, "NULL"},
      {"date", {"2008-05-23", "weekday 1.5"}, "NULL"},
      {"date", {"2008-05-23", "weekday x"}, "NULL"},
      {"date", {"2008-05-23", "bogus"}, "NULL"},
      // strftime conversions.
      {"strftime", {"%s", "1970-01-01 00:00:00"}, "0"},
      {"strftime", {"%s", "1969-12-31 23:59:59"}, "-1"},
      {"strftime", {"%j", "2008-12-31"}, "366"},
      {"strftime", {"%j", "2007-01-01"}, "001"},
      {"strftime", {"%W", "2008-01-06"}, "00"},
      {"strftime", {"%W", "2008-01-07"}, "01"},
      {"strftime", {"%w", "2008-05-25"}, "0"},
      {"strftime", {"%w", "2008-05-24"}, "6"},
      {"strftime", {"%Y-%m-%d %H:%M:%S %% x", "2008-05-23 04:05:06"}, "2008-05-23 04:05:06 % x"},
      {"strftime", {"%f", "2008-05-23 04:05:59.9999"}, "59.999"},
      {"strftime", {"%q", "2008-05-23"}, "NULL"},
      {"strftime", {"abc%", "2008-05-23"}, "NULL"},
      {"strftime", {"", "2008-05-23"}, ""},
      // One rounded millisecond count gives both the date and the time.
      {"datetime", {"2000-01-01 23:59:59.9996", "+0 seconds"}, "2000-01-02 00:00:00"},
      {"strftime",
       {"%Y-%m-%d %H:%M:%f", "2000-01-01 23:59:59.9996", "+0 seconds"},
       "2000-01-02 00:00:00.000"},
      // Negative years: floor, not truncation, so -100 (no leap year) has no
      // 29 February and the fields stay positive below Julian day 0.
      {"date", {"-0100-02-28", "+1 day"}, "-100-03-01"},
      {"date", {"-0004-02-28", "+1 day"}, "-004-02-29"},
      {"date", {"-4713-11-24", "-1 day"}, "-4713-11-23"},
      {"date", {"-9999-01-01", "start of year"}, "-9999-01-01"},
      {"strftime", {"%w", "-0001-12-31"}, "5"},
      // 64-bit %s, wide years, and instants the record cannot hold.
      {"strftime", {"%s", "2038-01-19 03:14:08"}, "2147483648"},
      {"strftime", {"%s", "9999-12-31 23:59:59"}, "253402300799"},
      {"date", {"2000-01-01", "-12000 years"}, "-10000-01-01"},
      {"date", {"2000-01-01", "+200000000 years"}, "200002000-01-01"},
      {"strftime", {"%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y", "2000-01-01", "-1000002000 years"}, "NULL"},
      {"date", {"2000-01-01", "+1e12 years"}, "NULL"},
      {"date", {"2000-01-01", "+1e300 days"}, "NULL"},
      {"date", {"2000-01-01", "+1e300 days", "-1e300 days"}, "NULL"},
      {"date", {"2000-01-01", "+3000000000 months"}, "NULL"},
      {"date", {"2000-01-01", "-2147483640 months"}, "-178954970-01-01"},
      {"strftime",
       {"%Y-%m-%d %H:%M", "2000-01-01 12:34:56", "+2000000 years"},
       "2002000-01-01 12:34"},
      {"date", {"2000-01-01", "-1200 months"}, "1900-01-01"},
      {"date", {"1e12"}, "NULL"},
  };
  for (const Case &c : cases) {
    // Rebuilds the call for the failure message, since every row fails at the same EXPECT_EQ and
    // could not be told apart otherwise.
    std::string where = std::string(c.func) + "(";
    for (const std::string &a : c.args) where += "'" + a + "' ";
    EXPECT_EQ(text(c.func, c.args), c.expected) << where << ")";
  }
}

// Also covers NULL arguments: a NULL as the date, the format or a modifier makes the whole result
// NULL, and so does strftime with no arguments.
TEST_F(DateTest, JuliandayIsReal) {
  Result r = call("julianday", {T("2000-01-01 12:00:00")});
  // Exact comparison works here because noon falls on a whole Julian day, which a double holds
  // without rounding.
  EXPECT_EQ(r.value, R(2451545.0));
  r = call("julianday", {I(2451545)});
  EXPECT_EQ(r.value, R(2451545.0));
  EXPECT_EQ(call("julianday", {T("2008-05-23"), N()}).value.type, KAVREL_NULL);
  EXPECT_EQ(call("date", {N()}).value.type, KAVREL_NULL);
  EXPECT_EQ(call("strftime", {N(), T("2008-05-23")}).value.type, KAVREL_NULL);
  EXPECT_EQ(call("strftime", {}).value.type, KAVREL_NULL);
  // %J is the Julian day as text; it reads back as the same real.
  r = call("strftime", {T("%J"), T("2008-05-23 14:30:00.5")});
  // Must stop the test here, because std::stod below throws on text that is not a number.
  ASSERT_EQ(r.value.type, KAVREL_TEXT);
  // Midnight of 2008-05-23 is 2454609.5, and 14:30:00.5 adds 52200.5 / 86400 of a day. The
  // tolerance of 1e-8 days is a little under a millisecond.
  EXPECT_NEAR(std::stod(r.value.bytes), 2454610.1041724537, 1e-8) << r.value.bytes;
}

// ---- Differential: the engine against integer civil-calendar arithmetic ----

// Days since 1970-01-01 of a proleptic Gregorian date (any year, any month
// after normalising, day 1 ... 31 counted on from the first).
i64 floorDivTest(i64 a, i64 b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Counts in years that start in March, so a leap day is the last day of its year and shifts no
// later month. The day is added at the end without a range check, which gives the overflow the
// engine is expected to show: (2008, 2, 31) is 13910 for 1 February plus 30, or 13940, the same as
// 2 March.
i64 daysFromCivil(i64 y, i64 m, i64 d) {
  // Brings the month into 1 ... 12 and moves the year to match. The year has to go first, as both
  // lines need the original month. Month 14 becomes month 2 of the next year; month 0 gives a
  // floor of -1 and becomes month 12 of the year before.
  y += floorDivTest(m - 1, 12);
  m -= floorDivTest(m - 1, 12) * 12;
  // January and February belong to the March-based year that began the year before.
  y -= m <= 2;
  // Flooring keeps yoe within 0 ... 399 for negative years too: year -1 is era -1 with yoe 399.
  // Truncation would give a negative yoe and wrong leap counts.
  const i64 era = floorDivTest(y, 400);
  const i64 yoe = y - era * 400;
  // Days before the month, with March as 0: April gives (153 + 2) / 5 = 31 and May gives (306 + 2)
  // / 5 = 61.
  const i64 doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5;
  // No term for the 400-year leap day is needed: it is the very last day of the era, reached
  // through doy in year 399 as day 146096.
  const i64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era has 146097 days, and 719468 is the distance from 0000-03-01 to 1970-01-01.
  return era * 146097 + doe - 719468 + (d - 1);
}

// The inverse of daysFromCivil(), with the same March-based years and 400-year eras. The results
// are normalised: month 1 ... 12 and a day that exists in that month.
void civilFromDays(i64 z, i64 *y, i64 *m, i64 *d) {
  z += 719468;
  // Taking off 146096 first turns the truncating division into a floor: z = -1 gives era -1, not
  // 0.
  const i64 era = (z >= 0 ? z : z - 146096) / 146097;
  const i64 doe = z - era * 146097;
  // Removes the leap days passed so far, so that dividing by 365 gives the year. The last term
  // matters on the last day only: 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000 would
  // give 400.
  const i64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const i64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Inverts the month formula: day 30 gives 152 / 153 = 0, still March, and day 31 gives 157 / 153
  // = 1, April.
  const i64 mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = yoe + era * 400 + (*m <= 2);
}

// The model's instant, in whole seconds. Day, month and year modifiers assign days directly and
// leave the time of day alone; shifts in smaller units go through add(), which keeps secs in
// range.
struct Moment {
  i64 days;  // since 1970-01-01
  i64 secs;  // of the day, 0 ... 86399

  // Works on one total so that a shift carries across midnight either way. One second before
  // 1970-01-01 00:00:00 has total -1, so days becomes -1 and secs 86399.
  void add(i64 s) {
    const i64 total = days * 86400 + secs + s;
    days = floorDivTest(total, 86400);
    secs = total - days * 86400;
  }
  // The form the engine prints. The width of 4 counts the minus sign, so year -4 shows as "-004";
  // years beyond four digits simply take more room.
  std::string show() const {
    i64 y, m, d;
    civilFromDays(days, &y, &m, &d);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld",
                  static_cast<long long>(y), static_cast<long long>(m), static_cast<long long>(d),
                  static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                  static_cast<long long>(secs % 60));
    return buf;
  }
  // The form the engine parses, which differs from show() for negative years: the sign is written
  // apart from four full digits, so year -4 is "-0004".
  std::string input() const {
    i64 y, m, d;
    civilFromDays(days, &y, &m, &d);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s%04lld-%02lld-%02lld %02lld:%02lld:%02lld", y < 0 ? "-" : "",
                  static_cast<long long>(y < 0 ? -y : y), static_cast<long long>(m),
                  static_cast<long long>(d), static_cast<long long>(secs / 3600),
                  static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
    return buf;
  }
};

// Checks the model by itself first, so that a mismatch in the later tests points at the engine.
// The range reaches about 10950 years either side of 1970, and the odd step varies the position
// within month, year and era.
TEST(DateCivilModel, RoundTrips) {
  for (i64 z = -4000000; z <= 4000000; z += 997) {
    i64 y, m, d;
    civilFromDays(z, &y, &m, &d);
    ASSERT_EQ(daysFromCivil(y, m, d), z);
  }
  EXPECT_EQ(daysFromCivil(1970, 1, 1), 0);
  // 1 January 2000 is day 10957; 31 days of January and 29 of February bring it to 11017, which
  // fails if the leap day is missed.
  EXPECT_EQ(daysFromCivil(2000, 3, 1), 11017);
  // Months outside 1 ... 12 have to work, as the random test adds up to 5000 months to a month
  // number and leaves the normalising to daysFromCivil().
  EXPECT_EQ(daysFromCivil(2008, 14, 1), daysFromCivil(2009, 2, 1));
  EXPECT_EQ(daysFromCivil(2008, 0, 1), daysFromCivil(2007, 12, 1));
  EXPECT_EQ(daysFromCivil(2008, -11, 1), daysFromCivil(2007, 1, 1));
}

TEST_F(DateTest, RandomDatesAndModifierChainsAgreeWithCivilArithmetic) {
  std::mt19937_64 rng(20261224);
  // The start stays within four-digit years, which input() can write and the engine can parse. The
  // modifiers may carry the date beyond them.
  const i64 lo = daysFromCivil(-9999, 1, 1);
  const i64 hi = daysFromCivil(9999, 12, 31);
  auto pick = [&](i64 a, i64 b) { return std::uniform_int_distribution<i64>(a, b)(rng); };
  for (int round = 0; round < 3000; round++) {
    // Braces evaluate the two picks from left to right, so the seed gives the same moments
    // whatever the compiler.
    Moment t{pick(lo, hi), pick(0, 86399)};
    std::vector<std::string> args{t.input()};
    ASSERT_EQ(text("datetime", args), t.show()) << args[0];
    // Julian day and seconds since 1970 of the same instant.
    Result jd = call("julianday", {T(args[0])});
    ASSERT_EQ(jd.value.type, KAVREL_FLOAT);
    // 2440587.5 is the Julian day of 1970-01-01 00:00; the half is there because Julian days begin
    // at noon. The tolerance is about 0.09 seconds.
    EXPECT_NEAR(jd.value.r, 2440587.5 + t.days + t.secs / 86400.0, 1e-6) << args[0];
    EXPECT_EQ(text("strftime", {"%s", args[0]}), std::to_string(t.days * 86400 + t.secs))
        << args[0];
    i64 y, m, d;
    civilFromDays(t.days, &y, &m, &d);
    // The second modulo keeps days before 1970 positive: day -5 gives -1, then 6, a Saturday.
    const i64 weekday = ((t.days + 4) % 7 + 7) % 7;  // 1970-01-01 was a Thursday
    EXPECT_EQ(text("strftime", {"%w", args[0]}), std::to_string(weekday)) << args[0];
    char doy[24];
    std::snprintf(doy, sizeof doy, "%03lld",
                  static_cast<long long>(t.days - daysFromCivil(y, 1, 1) + 1));
    EXPECT_EQ(text("strftime", {"%j", args[0]}), doy) << args[0];

    const int steps = static_cast<int>(pick(1, 5));
    // Each step adds one modifier to args and runs the whole chain again from the start, while t
    // moves by that step alone. The first mismatch thus names the shortest chain that fails.
    for (int s = 0; s < steps; s++) {
      char mod[64];
      // Has to be read again at every step: the month, year and "start of" cases build on the
      // normalised date the previous step left.
      civilFromDays(t.days, &y, &m, &d);
      switch (pick(0, 9)) {
        case 0: {
          const i64 n = pick(-400000, 400000);
          // The plus flag writes the sign for positive numbers and zero too, as in "+0 days".
          std::snprintf(mod, sizeof mod, "%+lld days", static_cast<long long>(n));
          t.days += n;
          break;
        }
        case 1: {
          const i64 n = pick(-100000, 100000);
          std::snprintf(mod, sizeof mod, "%+lld hours", static_cast<long long>(n));
          t.add(n * 3600);
          break;
        }
        case 2: {
          const i64 n = pick(-1000000, 1000000);
          std::snprintf(mod, sizeof mod, "%+lld minutes", static_cast<long long>(n));
          t.add(n * 60);
          break;
        }
        case 3: {
          const i64 n = pick(-100000000, 100000000);
          std::snprintf(mod, sizeof mod, "%+lld seconds", static_cast<long long>(n));
          t.add(n);
          break;
        }
        case 4: {
          const i64 n = pick(-5000, 5000);
          std::snprintf(mod, sizeof mod, "%+lld months", static_cast<long long>(n));
          // The day is passed on unclamped, so 31 January plus one month runs over into March, as
          // the table above expects. The time of day is kept.
          t.days = daysFromCivil(y, m + n, d);
          break;
        }
        case 5: {
          const i64 n = pick(-3000, 3000);
          std::snprintf(mod, sizeof mod, "%+lld years", static_cast<long long>(n));
          // From 29 February to a common year this gives 1 March.
          t.days = daysFromCivil(y + n, m, d);
          break;
        }
        case 6:
          std::snprintf(mod, sizeof mod, "start of month");
          t.days = daysFromCivil(y, m, 1);
          t.secs = 0;
          break;
        case 7:
          std::snprintf(mod, sizeof mod, "start of year");
          t.days = daysFromCivil(y, 1, 1);
          t.secs = 0;
          break;
        case 8:
          std::snprintf(mod, sizeof mod, "start of day");
          t.secs = 0;
          break;
        // Takes the one pick left, 9, so all ten kinds are equally likely.
        default: {
          const i64 n = pick(0, 6);
          std::snprintf(mod, sizeof mod, "weekday %lld", static_cast<long long>(n));
          const i64 w = ((t.days + 4) % 7 + 7) % 7;
          // Moves forward 0 to 6 days, and not at all if the weekday already fits. From Friday (5)
          // to Sunday (0): -5 becomes 2, so the 23rd moves to the 25th.
          t.days += ((n - w) % 7 + 7) % 7;
          break;
        }
      }
      args.push_back(mod);
      std::string where;
      for (const std::string &a : args) where += "'" + a + "' ";
      // A later step would only repeat the mismatch, so the test stops at the first.
      ASSERT_EQ(text("datetime", args), t.show()) << where;
    }
  }
}

TEST_F(DateTest, UnixepochAgreesWithCivilArithmetic) {
  std::mt19937_64 rng(7);
  for (int k = 0; k < 2000; k++) {
    // From 0001-01-01 00:00:00 to 9999-12-31 23:59:59, so the year always prints as four digits
    // without a sign.
    const i64 secs = std::uniform_int_distribution<i64>(-62135596800LL, 253402300799LL)(rng);
    // Flooring leaves the seconds non-negative before 1970: -1 is day -1 and second 86399.
    Moment t{floorDivTest(secs, 86400), 0};
    t.secs = secs - t.days * 86400;
    ASSERT_EQ(text("datetime", {std::to_string(secs), "unixepoch"}), t.show()) << secs;
    ASSERT_EQ(text("strftime", {"%s", std::to_string(secs), "unixepoch"}), std::to_string(secs));
  }
}

// Every conversion against Tcl's calendar (proleptic Gregorian from 1600 on,
// Julian before the changeover, so earlier years are left out).
TEST_F(DateTest, StrftimeAgreesWithTclClock) {
  // Tcl asks for this call before any other, as it sets up the library, encodings included.
  Tcl_FindExecutable(nullptr);
  Tcl_Interp *interp = Tcl_CreateInterp();
  // Runs Tcl's init script, on which the clock command depends. Without the script library there
  // is nothing to compare with, so the test stops.
  ASSERT_EQ(Tcl_Init(interp), TCL_OK) << Tcl_GetStringResult(interp);
  // One format string serves both sides. In the script it stands in braces, so Tcl passes it on
  // without substitution.
  const char *fmt = "%Y-%m-%d %H:%M:%S %j %w %W %s %%";
  const i64 lo = daysFromCivil(1600, 1, 1) * 86400;
  const i64 hi = daysFromCivil(9999, 12, 31) * 86400 + 86399;
  std::mt19937_64 rng(1600);
  for (int k = 0; k < 1500; k++) {
    const i64 secs = std::uniform_int_distribution<i64>(lo, hi)(rng);
    const std::string script =
        "clock format " + std::to_string(secs) + " -format {" + fmt + "} -gmt 1";
    ASSERT_EQ(Tcl_Eval(interp, script.c_str()), TCL_OK) << Tcl_GetStringResult(interp);
    // Copied at once, since the next Tcl_Eval replaces the interpreter's result.
    const std::string want = Tcl_GetStringResult(interp);
    ASSERT_EQ(text("strftime", {fmt, std::to_string(secs), "unixepoch"}), want) << secs;
  }
  Tcl_DeleteInterp(interp);
}

// ---- Local time under one fixed rule ----

class LocalTimeTest : public DateTest {
 protected:
  // The rule is spelled out in TZ and so needs no zone database: five hours behind UTC, with
  // summer time from the second Sunday in March to the first Sunday in November, changing at 02:00
  // by default. tzset() makes the C library read the new value.
  void SetUp() override {
    DateTest::SetUp();
    const char *old = std::getenv("TZ");
    hadTz_ = old != nullptr;
    // Copied before setenv(), which may overwrite the string getenv() points to.
    if (old) oldTz_ = old;
    setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
    tzset();
  }
  // Puts TZ back for the tests that follow in the same process. tzset() is needed again, or the C
  // library could go on using the test's rule.
  void TearDown() override {
    if (hadTz_) {
      setenv("TZ", oldTz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    DateTest::TearDown();
  }

 private:
  // Tells a TZ that was not set from one set to an empty string, which oldTz_ alone could not.
  bool hadTz_ = false;
  std::string oldTz_;
};

// At the autumn change 05:59:59 UTC is 01:59:59 at four hours behind, and one second later it is
// 01:00:00 at five. Local times from 01:00 to 01:59 therefore occur twice that day, and no row
// converts one of them back with "utc".
TEST_F(LocalTimeTest, LocaltimeAndUtcAcrossBothChanges) {
  const Case cases[] = {
      {"datetime", {"2008-01-15 12:00", "localtime"}, "2008-01-15 07:00:00"},
      {"datetime", {"2008-07-01 12:00", "localtime"}, "2008-07-01 08:00:00"},
      // Spring forward on 2008-03-09 at 02:00 local (07:00 UTC).
      {"datetime", {"2008-03-09 06:59:59", "localtime"}, "2008-03-09 01:59:59"},
      {"datetime", {"2008-03-09 07:00:00", "localtime"}, "2008-03-09 03:00:00"},
      // Fall back on 2008-11-02 at 02:00 local (06:00 UTC).
      {"datetime", {"2008-11-02 05:59:59", "localtime"}, "2008-11-02 01:59:59"},
      {"datetime", {"2008-11-02 06:00:00", "localtime"}, "2008-11-02 01:00:00"},
      {"datetime", {"2008-07-01 08:00", "utc"}, "2008-07-01 12:00:00"},
      {"datetime", {"2008-01-15 07:00", "utc"}, "2008-01-15 12:00:00"},
      {"datetime", {"2008-07-01 12:00", "localtime", "utc"}, "2008-07-01 12:00:00"},
      // Outside 1971 ... 2037 the offset of 2000-01-01 00:00:00 is used.
      {"datetime", {"2050-07-01 12:00", "localtime"}, "2050-07-01 07:00:00"},
      {"datetime", {"1960-07-01 12:00", "localtime"}, "1960-07-01 07:00:00"},
      {"datetime", {"1960-07-01 07:00", "utc"}, "1960-07-01 12:00:00"},
      {"datetime", {"2000-01-01", "+1e300 days", "localtime"}, "NULL"},
  };
  for (const Case &c : cases) {
    // The message prints the second argument, so each row here must have at least two.
    EXPECT_EQ(text(c.func, c.args), c.expected) << c.args[0] << " " << c.args[1];
  }
}

// The same rule handed to Tcl's clock. Outside 1971 ... 2037 the engine uses
// the offset of 2000-01-01 (standard time), so Tcl gets the rule without
// summer time there.
TEST_F(LocalTimeTest, LocaltimeAgreesWithTclClock) {
  Tcl_FindExecutable(nullptr);
  Tcl_Interp *interp = Tcl_CreateInterp();
  ASSERT_EQ(Tcl_Init(interp), TCL_OK) << Tcl_GetStringResult(interp);
  const i64 lo = daysFromCivil(1900, 1, 1) * 86400;
  const i64 hi = daysFromCivil(2100, 1, 1) * 86400;
  // Five hours past UTC midnight is local midnight in standard time. The exact edge cannot change
  // a result, as both rules give the same offset in January.
  const i64 ruleFrom = daysFromCivil(1971, 1, 1) * 86400 + 5 * 3600;
  const i64 ruleTo = daysFromCivil(2038, 1, 1) * 86400 + 5 * 3600;
  std::mt19937_64 rng(5);
  for (int k = 0; k < 1500; k++) {
    const i64 secs = std::uniform_int_distribution<i64>(lo, hi)(rng);
    const bool ruled = secs >= ruleFrom && secs < ruleTo;
    // "EST5" is the same offset without a summer rule, which matches the engine's fallback outside
    // the years it handles.
    const std::string script = "clock format " + std::to_string(secs) +
                               " -format {%Y-%m-%d %H:%M:%S} -timezone " +
                               (ruled ? "EST5EDT,M3.2.0,M11.1.0" : "EST5");
    ASSERT_EQ(Tcl_Eval(interp, script.c_str()), TCL_OK) << Tcl_GetStringResult(interp);
    const std::string want = Tcl_GetStringResult(interp);
    ASSERT_EQ(text("datetime", {std::to_string(secs), "unixepoch", "localtime"}), want) << secs;
  }
  Tcl_DeleteInterp(interp);
}

// ---- "now" from the OS layer ----

class NowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before the open, which looks up the VFS by the name "date_clock" given to vfs_ below.
    vfs_.registerVfs();
    ASSERT_EQ(
        kavrel3_open_v2(":memory:", &db_, KAVREL_OPEN_READWRITE | KAVREL_OPEN_CREATE, "date_clock"),
        KAVREL_OK);
    // Held until TearDown(), so every call in the test runs with the connection's mutex entered.
    kavrel3_mutex_enter(db_->mutex);
    // caller_ is built with the fixture, before a connection exists, so it gets its database here.
    caller_.db = db_;
  }
  void TearDown() override {
    // Left before the close, because the mutex is reached through db_.
    kavrel3_mutex_leave(db_->mutex);
    EXPECT_EQ(kavrel3_close(db_), KAVREL_OK);
  }
  // Takes Arg values, unlike DateTest's version, and gives "NULL" for any result that is not text.
  std::string text(const char *name, const std::vector<Arg> &args) {
    Result r = caller_.call(name, args);
    EXPECT_EQ(r.rc, KAVREL_OK);
    return r.value.type == KAVREL_TEXT ? r.value.bytes : "NULL";
  }
  TestVfs vfs_{"date_clock"};
  kavrel3 *db_ = nullptr;
  FuncCaller caller_;
};

TEST_F(NowTest, EveryFormOfNowReadsTheClock) {
  // 2008-05-23 14:30:15.250 UTC.
  vfs_.setClock(2440587.5 + 1211553015.25 / 86400.0);
  EXPECT_EQ(text("current_timestamp", {}), "2008-05-23 14:30:15");
  EXPECT_EQ(text("current_date", {}), "2008-05-23");
  EXPECT_EQ(text("current_time", {}), "14:30:15");
  EXPECT_EQ(text("date", {T("now")}), "2008-05-23");
  EXPECT_EQ(text("datetime", {T("NOW"), T("+1 day")}), "2008-05-24 14:30:15");
  EXPECT_EQ(text("strftime", {T("%s"), T("now")}), "1211553015");
  EXPECT_EQ(text("strftime", {T("%f"), T("now")}), "15.250");
  // "now" is not a number, so unixepoch rejects it just as it rejects a written date.
  EXPECT_EQ(text("datetime", {T("now"), T("unixepoch")}), "NULL");
  // With no arguments datetime means now, and this clock value is the start of 1970.
  vfs_.setClock(2440587.5);
  EXPECT_EQ(text("datetime", {}), "1970-01-01 00:00:00");
  vfs_.clearClock();
  // With the set clock gone, the result must lie between two readings of the system clock. The
  // extra second on either side allows for rounding and for clocks that tick slightly apart.
  const time_t before = std::time(nullptr);
  const std::string s = text("strftime", {T("%s"), T("now")});
  const time_t after = std::time(nullptr);
  EXPECT_GE(std::stoll(s), static_cast<long long>(before) - 1);
  EXPECT_LE(std::stoll(s), static_cast<long long>(after) + 1);
}

// ---- strftime sizing ----

TEST_F(DateTest, StrftimeOutputBeyondTheLocalBuffer) {
  // 40 pieces of 11 bytes make 440 bytes of output, longer than the 360 bytes of the format.
  std::string fmt, want;
  for (int k = 0; k < 40; k++) {
    fmt += "%Y-%m-%d|";
    want += "2008-05-23|";
  }
  EXPECT_EQ(text("strftime", {fmt, "2008-05-23"}), want);

  const int saved = db->limits[KAVREL_LIMIT_LENGTH];
  // 20 x 51 = 1020 bytes exceeds this limit of 1000, so the call fails on the space it reserves,
  // before the real length of the text counts.
  db->limits[KAVREL_LIMIT_LENGTH] = 1000;
  std::string many;
  for (int k = 0; k < 20; k++) many += "%J";  // 20 x 51 bytes reserved
  Result r = call("strftime", {T(many), T("2008-05-23")});
  EXPECT_EQ(r.rc, KAVREL_TOOBIG);
  EXPECT_EQ(r.error, "string or blob too big");
  // The limit belongs to the connection, so it is put back before the fixture takes that down.
  db->limits[KAVREL_LIMIT_LENGTH] = saved;
}

TEST(DateOom, EveryAllocationFailureIsReported) {
  std::string fmt;
  for (int k = 0; k < 30; k++) fmt += "%H:%M:%S ";
  // The body opens and closes its own connection, so no run inherits state from one that failed.
  // Its return code tells the harness how the run ended.
  OomReport report = kavrelRunWithOom([&]() {
    kavrel3 *db = nullptr;
    int rc = kavrel3_open(":memory:", &db);
    if (rc != KAVREL_OK) {
      // Closed even after a failed open, so that a handle left in db is released; db starts as
      // null in case none was stored.
      kavrel3_close(db);
      return rc;
    }
    kavrel3_mutex_enter(db->mutex);
    FuncCaller caller(db);
    Result r = caller.call("strftime", {T(fmt), T("2008-05-23 01:02:03"), T("+1 day")});
    // Output is compared only on success: a run may fail, but one that reports KAVREL_OK must have
    // the full text.
    if (r.rc == KAVREL_OK) {
      std::string want;
      for (int k = 0; k < 30; k++) want += "01:02:03 ";
      EXPECT_EQ(r.value.bytes, want);
    }
    // Runs even if the first call failed, which also tries the connection after a failure.
    Result d = caller.call("datetime", {T("2008-05-23"), T("start of month")});
    if (r.rc == KAVREL_OK && d.rc == KAVREL_OK) {
      EXPECT_EQ(d.value.bytes, "2008-05-01 00:00:00");
    }
    kavrel3_mutex_leave(db->mutex);
    kavrel3_close(db);
    // Hands back the first failure, so an error in either call reaches the report.
    return r.rc != KAVREL_OK ? r.rc : d.rc;
  });
  // Guards against an empty pass: at least one run must have ended in an out-of-memory error.
  EXPECT_GT(report.nomemRuns, 0);
}

}  // namespace
}  // namespace kavrel3test
