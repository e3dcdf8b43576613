// The two body parsers of the exposition listener, and the media-type rule that picks one.
//
// Text form: our own parser of the exposition text format (HELP and TYPE lines, labels with
// escapes, NaN and infinities, optional millisecond time stamps; histogram and summary lines
// grouped into one metric per label set). The whole body is parsed before any family is queued,
// so a body with a syntax error queues nothing. Delimited form: a run of varint-length-prefixed
// metric-family messages, each decoded (bounds-checked, unknown fields skipped) and queued at
// once; a failure keeps the families before it.
//
// Both are bounded per body (ParseLimits): a message longer than maxMessage is refused before
// anything is allocated for it, and a body that would hold more families, metrics or labels
// than the limits is refused, so memory stays a small multiple of the body.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "runtime/result.h"
#include "telemetry/expo/family.h"

namespace flx::telemetry::expo {

struct ParseLimits {
  size_t maxMessage = 4u << 20;  // one delimited message
  size_t maxFamilies = 1u << 16;
  size_t maxMetrics = 1u << 18;
  size_t maxLabels = 1u << 20;
};

// Why a parse failed; the listener counts each kind apart.
enum class ParseFailure { None, Syntax, TooMany, TooLarge, Closed };

struct ParseOutcome {
  runtime::Error err;  // the full error text ("reading text format failed: ...")
  ParseFailure kind = ParseFailure::None;
  size_t families = 0;  // queued
  // Label-name comparisons of the text parser's duplicate check (grows as n log n in the labels
  // of one line; tests and the benchmark read it).
  uint64_t labelCompares = 0;
};

// True when the Content-Type names the delimited metric-family form: media type
// "application/vnd.google.protobuf", encoding "delimited", proto
// "io.prometheus.client.MetricFamily" (type and parameter names without case, values exactly).
// A header that is missing or does not parse means text.
bool IsDelimited(std::string_view contentType);

// Where parsed families go: returns false when the queue was closed or st stopped.
using FamilySink = std::function<bool(FamilyPtr)>;

// Parses a text exposition (the body is taken: escapes are undone in place) and hands every
// family to sink after the whole body parsed.
ParseOutcome ParseReader(std::string body, const FamilySink& sink, const ParseLimits& lim = {});
// Reads a run of delimited messages, handing each family to sink as it is decoded.
ParseOutcome ParseDelimited(std::string body, const FamilySink& sink, const ParseLimits& lim = {});

// Parses the text into families without queuing them (for tests, the fuzz target and tools).
runtime::Result<std::vector<FamilyPtr>> ParseTextFamilies(std::string body,
                                                          const ParseLimits& lim = {});

}  // namespace flx::telemetry::expo
