// A reader of comma-separated values in the quoted form of RFC 4180: fields separated by the
// separator, a field in double quotes may hold separators, line breaks and doubled quotes ("")
// standing for one quote. Records end at a line feed, a carriage return before it is dropped;
// empty lines are skipped; there are no comment lines. A double quote inside an unquoted field,
// or anything but a separator or the line end after a closing quote, is a parse error.
//
// The first record fixes the field count: a later record with another count comes back whole,
// with an error beside it. A record that does not parse comes back without fields and with an
// error, and reading goes on at the next line. The reader keeps no state besides its position:
// it never allocates for the input, only for the fields it returns.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"

namespace flx::enrich::netclass {

class CsvReader {
 public:
  explicit CsvReader(std::string_view data, char separator = ',') : data_(data), sep_(separator) {}

  struct Record {
    std::vector<std::string> fields;
    runtime::Error err;  // wrong field count (fields kept) or a parse error (no fields)
    size_t line = 0;     // line of the record's first character, from 1
  };

  // The next record; false at the end of the input.
  bool Read(Record* out);

  // The field count every record should have; 0 until the first record was read.
  size_t FieldsPerRecord() const { return fieldsPerRecord_; }

 private:
  // Parses one record from pos_; an error text on failure (pos_ then at the failing line's end).
  const char* parse(std::vector<std::string>& fields);
  void skipLine();

  std::string_view data_;
  char sep_;
  size_t pos_ = 0;
  size_t line_ = 1;
  size_t fieldsPerRecord_ = 0;
};

}  // namespace flx::enrich::netclass
