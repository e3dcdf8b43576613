#include "enrich/netclass/csv.h"

#include <algorithm>

#include "runtime/format.h"

namespace flx::enrich::netclass {

namespace {
constexpr const char* BARE_QUOTE = "bare \" in non-quoted field";
constexpr const char* QUOTE_ERROR = "extraneous or missing \" in quoted-field";
}  // namespace

void CsvReader::skipLine() {
  size_t nl = data_.find('\n', pos_);
  if (nl == std::string_view::npos) {
    pos_ = data_.size();
  } else {
    pos_ = nl + 1;
    line_++;
  }
}

const char* CsvReader::parse(std::vector<std::string>& fields) {
  const size_t n = data_.size();
  for (;;) {
    if (pos_ < n && data_[pos_] == '"') {
      pos_++;
      std::string f;
      for (;;) {
        size_t q = data_.find('"', pos_);
        size_t upTo = q == std::string_view::npos ? n : q;
        line_ += static_cast<size_t>(std::count(data_.begin() + pos_, data_.begin() + upTo, '\n'));
        if (q == std::string_view::npos) {
          pos_ = n;
          return QUOTE_ERROR;  // the input ends inside the quotes
        }
        f.append(data_.substr(pos_, q - pos_));
        pos_ = q + 1;
        if (pos_ < n && data_[pos_] == '"') {
          f.push_back('"');
          pos_++;
          continue;
        }
        break;
      }
      fields.push_back(std::move(f));
      if (pos_ >= n) return nullptr;
      const char c = data_[pos_];
      if (c == sep_) {
        pos_++;
        continue;
      }
      if (c == '\n') {
        pos_++;
        line_++;
        return nullptr;
      }
      if (c == '\r' && (pos_ + 1 == n || data_[pos_ + 1] == '\n')) {
        pos_ += 1;
        if (pos_ < n) {
          pos_++;
          line_++;
        }
        return nullptr;
      }
      skipLine();
      return QUOTE_ERROR;
    }
    const size_t start = pos_;
    while (pos_ < n && data_[pos_] != sep_ && data_[pos_] != '\n') {
      if (data_[pos_] == '"') {
        skipLine();
        return BARE_QUOTE;
      }
      pos_++;
    }
    size_t end = pos_;
    const bool atLineEnd = pos_ >= n || data_[pos_] == '\n';
    if (atLineEnd && end > start && data_[end - 1] == '\r') end--;
    fields.emplace_back(data_.substr(start, end - start));
    if (pos_ >= n) return nullptr;
    if (data_[pos_] == sep_) {
      pos_++;
      continue;
    }
    pos_++;  // the line feed
    line_++;
    return nullptr;
  }
}

bool CsvReader::Read(Record* out) {
  const size_t n = data_.size();
  // Empty lines ("\n" or "\r\n") are no records.
  while (pos_ < n) {
    if (data_[pos_] == '\n') {
      pos_++;
      line_++;
    } else if (data_[pos_] == '\r' && (pos_ + 1 == n || data_[pos_ + 1] == '\n')) {
      pos_ += pos_ + 1 == n ? 1 : 2;
      line_++;
    } else {
      break;
    }
  }
  if (pos_ >= n) return false;
  out->fields.clear();
  out->err = {};
  out->line = line_;
  if (const char* e = parse(out->fields)) {
    out->fields.clear();
    out->err = runtime::Errorf("parse error on line %d: %s", out->line, e);
    return true;
  }
  if (fieldsPerRecord_ == 0) {
    fieldsPerRecord_ = out->fields.size();
  } else if (out->fields.size() != fieldsPerRecord_) {
    out->err = runtime::Errorf("record on line %d: wrong number of fields", out->line);
  }
  return true;
}

}  // namespace flx::enrich::netclass
