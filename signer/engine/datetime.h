// Date-time text of time-stamps, and the search for elements of the
// time-stamp protocol's namespace.
#pragma once
#include <string>

#include <xercesc/dom/DOMNode.hpp>

namespace veldoran {

// The time-stamp protocol's namespace.
extern const char16_t kTimeStampNamespace[];

// An Automation date: days since 30 December 1899, time of day as fraction.
// No time zone: a "Z" time stays that clock time.
struct DateTimeValue {
    enum Status { valid, invalid, null };
    double date = 0;
    Status status = null;
};

// "2005-03-01T10:20:30.123Z" -> 1 March 2005 10:20:30. A text without "T"
// or without "Z" throws std::out_of_range; text that is no date gives status invalid.
DateTimeValue parseXmlDateTime(const std::string& text);
// "%Y-%m-%dT%H:%M:%SZ"; empty for an unusable value.
std::string formatXmlDateTime(const DateTimeValue& value);
// "%Y-%m-%d %H:%M:%S"; empty for an unusable value.
std::string formatDisplayTime(const DateTimeValue& value);
// The same steps as parseXmlDateTime, "T" becoming two blanks, not parsed.
std::string xmlDateTimeToDisplay(const std::string& text);
// Builds a value from broken-down UTC parts (invalid when out of range).
DateTimeValue makeDateTime(int year, int month, int day, int hour, int minute, int second);

// The node's local name when it is in the time-stamp namespace, else null.
const XMLCh* timeStampLocalName(const xercesc::DOMNode* node);
// Depth-first, pre-order: the node itself, then its children in order.
xercesc::DOMNode* findTimeStampElement(xercesc::DOMNode* node, const std::string& localName);

}  // namespace veldoran
