/* The time module: the host's clock and calendar conversions.
 *
 * Seconds since the epoch travel as floats; calendar times as 9-int tuples
 * (year, month 1-12, day, hour, minute, second, weekday with Monday 0, day of
 * the year from 1, daylight flag).  The module keeps one counted reference,
 * to its own dictionary, where `accept2dyear` is looked up at every tuple
 * conversion so that a program can change it.  sleep polls the clock and the
 * signal check, resting in short slices between polls, so an interrupt ends
 * it within one slice. */
#include <errno.h>
#include <limits.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "kavra/kavra.h"
#include "objects/ref.h"

namespace {

/* The module's dictionary, counted; set once by inittime. */
KvObject *module_dict = nullptr;

/* The longest rest between two polls of sleep: short enough that an
 * interrupt which slips in just before a rest is still seen promptly. */
constexpr long kSleepSliceNanoseconds = 10 * 1000 * 1000;

struct ClockReading {
    long long seconds;
    long long milliseconds; /* 0 ... 999 */
};

ClockReading read_clock() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return {(long long)ts.tv_sec, (long long)(ts.tv_nsec / 1000000)};
}

/* Truncates seconds toward zero into a time_t; false for a value no time_t
 * holds (including NaN). */
bool to_time_t(double seconds, time_t *out) {
    constexpr double kLimit = 9223372036854775808.0; /* 2**63 */
    if (!(seconds > -kLimit && seconds < kLimit)) return false;
    *out = (time_t)seconds;
    return true;
}

KvObject *raise_os_error_or_einval() {
    if (errno == 0) errno = EINVAL;
    return KvErr_FromOSError(KvExc_IOError);
}

KvObject *tuple_from_tm(const struct tm &tm) {
    long long year = (long long)tm.tm_year + 1900;
    if (year > INT_MAX) {
        errno = EOVERFLOW;
        return KvErr_FromOSError(KvExc_IOError);
    }
    return Kv_BuildValue("(iiiiiiiii)", (int)year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                         tm.tm_sec, (tm.tm_wday + 6) % 7, tm.tm_yday + 1, tm.tm_isdst);
}

/* v + delta saturated to the int range: the tuple's items are arbitrary ints
 * and the broken-down time's fields are ints too. */
int shifted(int v, int delta) {
    long long r = (long long)v + delta;
    if (r > INT_MAX) return INT_MAX;
    if (r < INT_MIN) return INT_MIN;
    return (int)r;
}

bool two_digit_years_accepted() {
    KvObject *flag =
        module_dict == nullptr ? nullptr : dict_get_item_string(module_dict, "accept2dyear");
    return flag != nullptr && KvInt_Check(flag) && KV_INT_VALUE(flag) != 0;
}

/* Converts a time tuple (the old-style argument) to a broken-down time;
 * false with the error pending. */
bool tm_from_tuple(KvObject *args, struct tm *out) {
    int y, mon, mday, hour, min, sec, wday, yday, isdst;
    if (!parse_args_old(args, "(iiiiiiiii)", &y, &mon, &mday, &hour, &min, &sec, &wday, &yday,
                        &isdst))
        return false;
    if (y < 1900) {
        if (!two_digit_years_accepted()) {
            KvErr_RaiseText(KvExc_ValueError, "year >= 1900 required");
            return false;
        }
        if (y >= 69 && y <= 99) {
            y += 1900;
        } else if (y >= 0 && y <= 68) {
            y += 2000;
        } else {
            KvErr_RaiseText(KvExc_ValueError, "year out of range (00-99, 1900-*)");
            return false;
        }
    }
    memset(out, 0, sizeof *out);
    out->tm_year = y - 1900;
    out->tm_mon = shifted(mon, -1);
    out->tm_mday = mday;
    out->tm_hour = hour;
    out->tm_min = min;
    out->tm_sec = sec;
    out->tm_wday = (int)(((long long)wday + 1) % 7);
    out->tm_yday = shifted(yday, -1);
    out->tm_isdst = isdst;
    return true;
}

/* The C library's asctime text ("Www Mmm dd hh:mm:ss yyyy\n"), written here
 * so that fields outside their ranges give "???" names and longer numbers
 * instead of overrunning a fixed buffer. */
KvObject *asctime_string(const struct tm &tm) {
    static const char kDays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const char *day = tm.tm_wday >= 0 && tm.tm_wday < 7 ? kDays[tm.tm_wday] : "???";
    const char *month = tm.tm_mon >= 0 && tm.tm_mon < 12 ? kMonths[tm.tm_mon] : "???";
    char text[128];
    int n = snprintf(text, sizeof text, "%.3s %.3s%3d %.2d:%.2d:%.2d %lld\n", day, month,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, (long long)tm.tm_year + 1900);
    if (n < 0 || n >= (int)sizeof text) n = (int)strlen(text);
    if (n > 24 && text[24] == '\n') n = 24;
    return string_from_size(text, n);
}

KvObject *time_time(KvObject *, KvObject *args) {
    if (!parse_args_old(args, "")) return nullptr;
    errno = 0;
    ClockReading now = read_clock();
    double secs = (double)now.seconds + (double)now.milliseconds * 0.001;
    if (secs == 0.0) return KvErr_FromOSError(KvExc_IOError);
    return float_from_double(secs);
}

/* A deadline in whole seconds that no clock reaches, for sleeps too long to
 * count. */
constexpr long long kForever = LLONG_MAX / 2;

KvObject *time_sleep(KvObject *, KvObject *args) {
    double secs;
    if (!parse_args_old(args, "d", &secs)) return nullptr;
    if (!(secs > 0)) {
        KV_INCREF(Kv_None);
        return Kv_None;
    }
    ClockReading deadline = read_clock();
    double whole = floor(secs);
    if (whole >= (double)kForever) {
        deadline.seconds = kForever;
    } else {
        deadline.seconds += (long long)whole;
        deadline.milliseconds += (long long)(1000.0 * fmod(secs, 1.0));
        deadline.seconds += deadline.milliseconds / 1000;
        deadline.milliseconds %= 1000;
    }
    for (;;) {
        if (signal_check() != 0) return nullptr;
        ClockReading now = read_clock();
        if (deadline.seconds < now.seconds ||
            (deadline.seconds == now.seconds && deadline.milliseconds <= now.milliseconds))
            break;
        long rest = kSleepSliceNanoseconds;
        if (deadline.seconds - now.seconds < 1) {
            long long left_ms =
                (deadline.seconds - now.seconds) * 1000 + deadline.milliseconds - now.milliseconds;
            if (left_ms * 1000000 < rest) rest = (long)(left_ms * 1000000);
        }
        struct timespec ts = {0, rest};
        /* An interrupted rest just polls again. */
        (void)nanosleep(&ts, nullptr);
    }
    KV_INCREF(Kv_None);
    return Kv_None;
}

KvObject *time_gmtime(KvObject *, KvObject *args) {
    double when;
    if (!parse_args_old(args, "d", &when)) return nullptr;
    time_t t;
    struct tm tm;
    errno = 0;
    if (!to_time_t(when, &t) || gmtime_r(&t, &tm) == nullptr) return raise_os_error_or_einval();
    return tuple_from_tm(tm);
}

KvObject *time_localtime(KvObject *, KvObject *args) {
    double when;
    if (!parse_args_old(args, "d", &when)) return nullptr;
    time_t t;
    struct tm tm;
    errno = 0;
    if (!to_time_t(when, &t) || localtime_r(&t, &tm) == nullptr) return raise_os_error_or_einval();
    return tuple_from_tm(tm);
}

KvObject *time_asctime(KvObject *, KvObject *args) {
    struct tm tm;
    if (!tm_from_tuple(args, &tm)) return nullptr;
    return asctime_string(tm);
}

KvObject *time_ctime(KvObject *, KvObject *args) {
    double when;
    if (!parse_args_old(args, "d", &when)) return nullptr;
    time_t t;
    struct tm tm;
    if (!to_time_t(when, &t) || localtime_r(&t, &tm) == nullptr) {
        KvErr_RaiseText(KvExc_ValueError, "unconvertible time");
        return nullptr;
    }
    return asctime_string(tm);
}

KvObject *time_mktime(KvObject *, KvObject *args) {
    struct tm tm;
    if (!tm_from_tuple(args, &tm)) return nullptr;
    time_t t = mktime(&tm);
    if (t == (time_t)-1) {
        KvErr_RaiseText(KvExc_OverflowError, "mktime argument out of range");
        return nullptr;
    }
    return float_from_double((double)t);
}

KvMethodDef time_methods[] = {
    {"time", time_time, 0,
     "time() -> floating point number\n\nReturn the current time in seconds since the Epoch.\n"
     "Fractions of a second may be present if the system clock provides them."},
    {"sleep", time_sleep, 0,
     "sleep(seconds)\n\nDelay execution for a given number of seconds.  The argument may be\n"
     "a floating point number for subsecond precision."},
    {"gmtime", time_gmtime, 0,
     "gmtime(seconds) -> tuple\n\nConvert seconds since the Epoch to a time tuple expressing UTC "
     "(a.k.a. GMT)."},
    {"localtime", time_localtime, 0,
     "localtime(seconds) -> tuple\nConvert seconds since the Epoch to a time tuple expressing "
     "local time."},
    {"asctime", time_asctime, 0,
     "asctime(tuple) -> string\n\nConvert a time tuple to a string, e.g. 'Sat Jun 06 16:26:11 "
     "1998'."},
    {"ctime", time_ctime, 0,
     "ctime(seconds) -> string\n\nConvert a time in seconds since the Epoch to a string in local "
     "time.\nThis is equivalent to asctime(localtime(seconds))."},
    {"mktime", time_mktime, 0,
     "mktime(tuple) -> floating point number\n\nConvert a time tuple in local time to seconds "
     "since the Epoch."},
    {nullptr, nullptr, 0, nullptr},
};

const char time_doc[] =
    "This module provides various functions to manipulate time values.\n"
    "\n"
    "There are two standard representations of time.  One is the number\n"
    "of seconds since the Epoch, in UTC (a.k.a. GMT).  It may be an integer\n"
    "or a floating point number (to represent fractions of seconds).\n"
    "The Epoch is system-defined; on this system it is 1970-01-01 00:00:00 UTC.\n"
    "\n"
    "The other representation is a tuple of 9 integers giving local time.\n"
    "The tuple items are:\n"
    "  year (four digits, e.g. 1998)\n"
    "  month (1-12)\n"
    "  day (1-31)\n"
    "  hours (0-23)\n"
    "  minutes (0-59)\n"
    "  seconds (0-59)\n"
    "  weekday (0-6, Monday is 0)\n"
    "  Julian day (day in the year, 1-366)\n"
    "  DST (Daylight Savings Time) flag (-1, 0 or 1)\n"
    "If the DST flag is 0, the time is given in the regular time zone;\n"
    "if it is 1, the time is given in the DST time zone;\n"
    "if it is -1, mktime() should guess based on the date and time.\n"
    "\n"
    "Variables:\n"
    "\n"
    "timezone -- difference in seconds between UTC and local standard time\n"
    "altzone -- difference in  seconds between UTC and local DST time\n"
    "daylight -- whether local time should reflect DST\n"
    "tzname -- tuple of (standard time zone name, DST time zone name)\n"
    "accept2dyear -- whether two-digit years are accepted in time tuples\n"
    "\n"
    "Functions:\n"
    "\n"
    "time() -- return current time in seconds since the Epoch as a float\n"
    "clock() -- return CPU time since process start as a float\n"
    "sleep() -- delay for a number of seconds given as a float\n"
    "gmtime() -- convert seconds since Epoch to UTC tuple\n"
    "localtime() -- convert seconds since Epoch to local time tuple\n"
    "asctime() -- convert time tuple to string\n"
    "ctime() -- convert time in seconds to string\n"
    "mktime() -- convert local time tuple to seconds since Epoch\n"
    "strftime() -- convert time tuple to string according to format specification\n"
    "strptime() -- parse string to time tuple according to format specification";

/* Stores a value made by the caller (a new reference, or null when making it
 * failed) under a name of the module's dictionary; both failures are fatal. */
void store(KvObject *dict, const char *name, KvObject *value) {
    kv::ObjRef owned(value);
    if (!owned) Kv_Fatal("Can't initialize time module -- NULL value");
    if (dict_set_item_string(dict, name, owned.get()) != 0)
        Kv_Fatal("Can't initialize time module -- KvDict_SetItemString failed");
}

} // namespace

extern "C" void inittime(void) {
    KvObject *module = init_module("time", time_methods, time_doc, nullptr, KV_API_VERSION);
    if (module == nullptr) Kv_Fatal("Can't initialize time module");
    KvObject *dict = module_get_dict(module);
    KV_INCREF(dict);
    KV_XDECREF(module_dict);
    module_dict = dict;

    const char *y2k = getenv("KAVRAY2K");
    store(dict, "accept2dyear", int_from_long(y2k == nullptr || *y2k == '\0' ? 1 : 0));
    tzset();
    long west = ::timezone;
    store(dict, "timezone", int_from_long((int32_t)west));
    store(dict, "altzone", int_from_long((int32_t)(west - 3600)));
    store(dict, "daylight", int_from_long(::daylight));
    store(dict, "tzname", Kv_BuildValue("(zz)", ::tzname[0], ::tzname[1]));
    if (KvErr_Pending() != nullptr) Kv_Fatal("Can't initialize time module");
}
