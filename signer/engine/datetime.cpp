/*
 * Converts between XML dateTime text, display text and an automation-style date value, a double
 * counting days from the day kAutomationEpoch names with the time of day as its fraction.
 * makeDateTime checks and encodes the fields, and breakDown decodes them through civilFromDays.
 * parseXmlDateTime strips the text to "date time" and reads the fields back. The last two
 * functions find elements of the timestamp namespace within a DOM subtree.
 */
#include "signer/engine/datetime.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include <xercesc/dom/DOM.hpp>

#include "platform/base/codepage.h"

namespace veldoran {

const char16_t kTimeStampNamespace[] = u"http://www.entrust.com/schemas/timestamp-protocol-20020207";

namespace {

// Days from 1970-01-01 of a proleptic Gregorian date.
long long daysFromCivil(long long y, unsigned m, unsigned d) {
    // January and February count as months of the previous year, so the leap day falls at the end
    // of the counted year.
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

void civilFromDays(long long z, int& y, int& m, int& d) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

// Subtracting this from daysFromCivil's day numbers gives automation day numbers, so this day is
// value 0.
const long long kAutomationEpoch = daysFromCivil(1899, 12, 30);

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // m must be 1 to 12; makeDateTime tests the month before it calls this.
    return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

// The three steps that turn an XML dateTime into "date<sep>time".
std::string stripXmlDateTime(const std::string& text, const char* separator) {
    std::string s = text;
    size_t t = s.find('T');
    // A text without 'T' or without 'Z' throws std::out_of_range instead of giving an invalid
    // value, and the exception reaches the callers of parseXmlDateTime and xmlDateTimeToDisplay.
    if (t == std::string::npos) throw std::out_of_range("invalid string position");
    s.replace(t, 1, separator);
    size_t z = s.find('Z');
    if (z == std::string::npos) throw std::out_of_range("invalid string position");
    s.erase(z, 1);
    // 'Z' is removed first, so cutting at the dot drops only the fractional seconds.
    size_t dot = s.find('.');
    if (dot != std::string::npos) s.erase(dot);
    return s;
}

bool breakDown(const DateTimeValue& v, int& y, int& mo, int& d, int& h, int& mi, int& s) {
    if (v.status != DateTimeValue::valid || !std::isfinite(v.date)) return false;
    if (v.date < -657434.0 || v.date > 2958465.999999) return false;  // years 100 to 9999
    // Automation dates below zero count days backwards but the time forwards.
    double whole = std::trunc(v.date);
    // Example: -1.25 gives whole -1 and fraction 0.25, so 21600 seconds, which is day -1 at 06:00,
    // the same value makeDateTime builds for that day and time.
    double fraction = std::fabs(v.date - whole);
    long long seconds = std::llround(fraction * 86400.0);
    long long days = static_cast<long long>(whole);
    // Rounding can reach a full day: a fraction of 0.9999999 gives 86400 seconds, so the day moves
    // one step further from zero and the time becomes 00:00:00.
    if (seconds >= 86400) {
        seconds -= 86400;
        days += v.date < 0 ? -1 : 1;
    }
    civilFromDays(days + kAutomationEpoch, y, mo, d);
    h = static_cast<int>(seconds / 3600);
    mi = static_cast<int>(seconds / 60 % 60);
    s = static_cast<int>(seconds % 60);
    return true;
}

std::string format(const DateTimeValue& v, const char* pattern) {
    int y, mo, d, h, mi, s;
    if (!breakDown(v, y, mo, d, h, mi, s)) return {};
    // With years limited to 100 through 9999, the formatted text stays far below 128 bytes.
    char buf[128];
    std::snprintf(buf, sizeof buf, pattern, y, mo, d, h, mi, s);
    return buf;
}

// Reads "YYYY-MM-DD", optionally followed by " HH:MM" or " HH:MM:SS".
bool parseDateTimeText(const std::string& text, int& y, int& mo, int& d, int& h, int& mi, int& s) {
    h = mi = s = 0;
    int consumed = 0;
    if (std::sscanf(text.c_str(), " %4d-%2d-%2d%n", &y, &mo, &d, &consumed) != 3) return false;
    std::string rest = text.substr(static_cast<size_t>(consumed));
    // A date followed only by spaces means midnight.
    if (rest.find_first_not_of(' ') == std::string::npos) return true;
    int used = 0;
    // The seconds form is tried first; the trailing %n must reach the end of the text, so any
    // leftover characters fail that form.
    if (std::sscanf(rest.c_str(), " %2d:%2d:%2d %n", &h, &mi, &s, &used) == 3 && used == int(rest.size())) return true;
    h = mi = s = 0;
    used = 0;
    return std::sscanf(rest.c_str(), " %2d:%2d %n", &h, &mi, &used) == 2 && used == int(rest.size());
}

}  // namespace

DateTimeValue makeDateTime(int year, int month, int day, int hour, int minute, int second) {
    DateTimeValue v;
    v.status = DateTimeValue::invalid;
    // The month is checked before daysInMonth is called, because its table has only twelve
    // entries.
    if (year < 100 || year > 9999 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) ||
        hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
        return v;
    long long days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) - kAutomationEpoch;
    double fraction = (hour * 3600 + minute * 60 + second) / 86400.0;
    // Negative days subtract the fraction, which matches breakDown reading the time forwards from
    // the absolute fraction.
    v.date = days >= 0 ? days + fraction : days - fraction;
    v.status = DateTimeValue::valid;
    return v;
}

DateTimeValue parseXmlDateTime(const std::string& text) {
    // The single space leaves "date time" for parseDateTimeText, and fields out of range come back
    // from makeDateTime as an invalid value.
    std::string s = stripXmlDateTime(text, " ");
    int y, mo, d, h, mi, sec;
    if (!parseDateTimeText(s, y, mo, d, h, mi, sec)) {
        DateTimeValue invalid;
        invalid.status = DateTimeValue::invalid;
        return invalid;
    }
    return makeDateTime(y, mo, d, h, mi, sec);
}

// Two spaces go between date and time, and nothing is validated.
std::string xmlDateTimeToDisplay(const std::string& text) { return stripXmlDateTime(text, "  "); }

std::string formatXmlDateTime(const DateTimeValue& value) { return format(value, "%04d-%02d-%02dT%02d:%02d:%02dZ"); }

std::string formatDisplayTime(const DateTimeValue& value) { return format(value, "%04d-%02d-%02d %02d:%02d:%02d"); }

const XMLCh* timeStampLocalName(const xercesc::DOMNode* node) {
    if (!node) return nullptr;
    const XMLCh* ns = node->getNamespaceURI();
    // Nodes without a namespace, or in another one, give null and so never match.
    if (!ns || std::u16string_view(ns) != kTimeStampNamespace) return nullptr;
    return node->getLocalName();
}

xercesc::DOMNode* findTimeStampElement(xercesc::DOMNode* node, const std::string& localName) {
    const std::u16string wanted = morvik::base::ansiToUtf16(localName);
    // Iterative: a deeply nested document must not exhaust the stack.
    for (xercesc::DOMNode* n = node; n;) {
        const XMLCh* name = timeStampLocalName(n);
        if (name && wanted == name) return n;
        if (n->getFirstChild()) {
            n = n->getFirstChild();
            continue;
        }
        while (n != node && !n->getNextSibling()) n = n->getParentNode();
        n = n == node ? nullptr : n->getNextSibling();
    }
    return nullptr;
}

}  // namespace veldoran
