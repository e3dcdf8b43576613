#include "flow/grok/patterns.h"

#include <array>

namespace flx::flow::grok {

namespace {

// clang-format off
constexpr std::array BASE = {
  PatternDef{"USERNAME", R"([a-zA-Z0-9._-]+)"},
  PatternDef{"USER", R"(%{USERNAME})"},
  PatternDef{"INT", R"((?:[+-]?(?:[0-9]+)))"},
  PatternDef{"BASE10NUM", R"((?<![0-9.+-])(?>[+-]?(?:(?:[0-9]+(?:\.[0-9]+)?)|(?:\.[0-9]+))))"},
  PatternDef{"NUMBER", R"((?:%{BASE10NUM}))"},
  PatternDef{"BASE16NUM", R"((?<![0-9A-Fa-f])(?:[+-]?(?:0x)?(?:[0-9A-Fa-f]+)))"},
  PatternDef{"POSINT", R"(\b(?:[1-9][0-9]*)\b)"},
  PatternDef{"NONNEGINT", R"(\b(?:[0-9]+)\b)"},
  PatternDef{"WORD", R"(\b\w+\b)"},
  PatternDef{"NOTSPACE", R"(\S+)"},
  PatternDef{"SPACE", R"(\s*)"},
  PatternDef{"DATA", R"(.*?)"},
  PatternDef{"GREEDYDATA", R"(.*)"},
  PatternDef{"QUOTEDSTRING", R"((?>"(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)*'|`(?:[^`\\]|\\.)*`))"},
  PatternDef{"UUID", R"([A-Fa-f0-9]{8}-(?:[A-Fa-f0-9]{4}-){3}[A-Fa-f0-9]{12})"},
  PatternDef{"CISCOMAC", R"((?:[A-Fa-f0-9]{4}\.){2}[A-Fa-f0-9]{4})"},
  PatternDef{"WINDOWSMAC", R"((?:[A-Fa-f0-9]{2}-){5}[A-Fa-f0-9]{2})"},
  PatternDef{"COMMONMAC", R"((?:[A-Fa-f0-9]{2}:){5}[A-Fa-f0-9]{2})"},
  PatternDef{"MAC", R"((?:%{CISCOMAC}|%{WINDOWSMAC}|%{COMMONMAC}))"},
  PatternDef{"IPV4", R"((?<![0-9])(?:(?:25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9]?[0-9])\.){3}(?:25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9]?[0-9])(?![0-9]))"},
  // Forms with an embedded IPv4 address first, then the longest forms, so that the first
  // alternative that fits takes the whole address.
  PatternDef{"IPV6", R"((?:(?:[0-9A-Fa-f]{1,4}:){6}%{IPV4}|::(?:[fF]{4}(?::0{1,4})?:)?%{IPV4}|(?:[0-9A-Fa-f]{1,4}:){1,4}:%{IPV4}|(?:[0-9A-Fa-f]{1,4}:){7}[0-9A-Fa-f]{1,4}|(?:[0-9A-Fa-f]{1,4}:){1,6}(?::[0-9A-Fa-f]{1,4}){1,6}|(?:[0-9A-Fa-f]{1,4}:){1,7}:|:(?::[0-9A-Fa-f]{1,4}){1,7}|::)(?:%[0-9A-Za-z]+)?(?![0-9A-Fa-f:]))"},
  PatternDef{"IP", R"((?:%{IPV6}|%{IPV4}))"},
  PatternDef{"HOSTNAME", R"(\b(?:[0-9A-Za-z][0-9A-Za-z-]{0,62})(?:\.(?:[0-9A-Za-z][0-9A-Za-z-]{0,62}))*(?:\.?|\b))"},
  PatternDef{"IPORHOST", R"((?:%{IP}|%{HOSTNAME}))"},
  PatternDef{"HOSTPORT", R"(%{IPORHOST}:%{POSINT})"},
  PatternDef{"UNIXPATH", R"((?:/[^/\s]*)+)"},
  PatternDef{"PATH", R"((?:%{UNIXPATH}))"},
  PatternDef{"URIPROTO", R"([A-Za-z][A-Za-z0-9+\-.]*)"},
  PatternDef{"MONTH", R"(\b(?:[Jj]an(?:uary)?|[Ff]eb(?:ruary)?|[Mm]ar(?:ch)?|[Aa]pr(?:il)?|[Mm]ay|[Jj]une?|[Jj]uly?|[Aa]ug(?:ust)?|[Ss]ep(?:t(?:ember)?)?|[Oo]ct(?:ober)?|[Nn]ov(?:ember)?|[Dd]ec(?:ember)?)\b)"},
  PatternDef{"MONTHNUM", R"((?:0?[1-9]|1[0-2]))"},
  PatternDef{"MONTHDAY", R"((?:(?:0[1-9])|(?:[12][0-9])|(?:3[01])|[1-9]))"},
  PatternDef{"DAY", R"((?:Mon(?:day)?|Tue(?:sday)?|Wed(?:nesday)?|Thu(?:rsday)?|Fri(?:day)?|Sat(?:urday)?|Sun(?:day)?))"},
  PatternDef{"YEAR", R"((?>\d\d){1,2})"},
  PatternDef{"HOUR", R"((?:2[0123]|[01]?[0-9]))"},
  PatternDef{"MINUTE", R"((?:[0-5][0-9]))"},
  PatternDef{"SECOND", R"((?:(?:[0-5]?[0-9]|60)(?:[:.,][0-9]+)?))"},
  PatternDef{"TIME", R"((?<![0-9])%{HOUR}:%{MINUTE}(?::%{SECOND})(?![0-9]))"},
  PatternDef{"ISO8601_TIMEZONE", R"((?:Z|[+-]%{HOUR}(?::?%{MINUTE})))"},
  PatternDef{"TIMESTAMP_ISO8601", R"(%{YEAR}-%{MONTHNUM}-%{MONTHDAY}[T ]%{HOUR}:?%{MINUTE}(?::?%{SECOND})?%{ISO8601_TIMEZONE}?)"},
  PatternDef{"SYSLOGTIMESTAMP", R"(%{MONTH} +%{MONTHDAY} %{TIME})"},
  PatternDef{"PROG", R"([\x21-\x5a\x5c\x5e-\x7e]+)"},
  PatternDef{"SYSLOGPROG", R"(%{PROG:program}(?:\[%{POSINT:pid}\])?)"},
  PatternDef{"SYSLOGHOST", R"(%{IPORHOST})"},
  PatternDef{"LOGLEVEL", R"((?:[Aa]lert|ALERT|[Tt]race|TRACE|[Dd]ebug|DEBUG|[Nn]otice|NOTICE|[Ii]nfo|INFO|[Ww]arn?(?:ing)?|WARN?(?:ING)?|[Ee]rr?(?:or)?|ERR?(?:OR)?|[Cc]rit?(?:ical)?|CRIT?(?:ICAL)?|[Ff]atal|FATAL|[Ss]evere|SEVERE|EMERG(?:ENCY)?|[Ee]merg(?:ency)?))"},
};
// clang-format on

}  // namespace

std::span<const PatternDef> BasePatterns() { return BASE; }

}  // namespace flx::flow::grok
