#include "gob/decoder.h"

#include <cstring>
#include <limits>

#include "gob/wire.h"
#include "runtime/format.h"

namespace flx::gob {

void Decoder::Fail(std::string message) { throw DecodeFailure{std::move(message)}; }

void Decoder::begin() {
  buf_.clear();
  pos_ = 0;
  streamBytes_ = 0;
  decoded_ = 0;
  depth_ = 0;
}

uint64_t Decoder::Uint() {
  if (pos_ >= buf_.size()) Fail("unexpected EOF");
  uint8_t b = buf_[pos_++];
  if (b < 0x80) return b;
  int n = -static_cast<int>(static_cast<int8_t>(b));
  if (n > 8) Fail("gob: encoded unsigned integer out of range");
  if (Remaining() < static_cast<size_t>(n)) {
    Fail(runtime::Sprintf("invalid uint data length %d: exceeds input size %d", n, Remaining()));
  }
  uint64_t x = 0;
  for (int i = 0; i < n; ++i) x = x << 8 | buf_[pos_++];
  return x;
}

double Decoder::Float() { return BitsFloat(Uint()); }

std::string_view Decoder::Bytes() {
  uint64_t n = Uint();
  if (n > Remaining()) {
    Fail(runtime::Sprintf("invalid byte string length %d: exceeds input size %d", n, Remaining()));
  }
  Charge(n);
  std::string_view v(reinterpret_cast<const char*>(buf_.data() + pos_), n);
  pos_ += n;
  return v;
}

size_t Decoder::Count() {
  uint64_t n = Uint();
  if (n > Remaining()) {
    Fail(runtime::Sprintf("gob: count %d exceeds input size %d", n, Remaining()));
  }
  return static_cast<size_t>(n);
}

void Decoder::Drop(size_t n) {
  if (n > Remaining()) Fail("unexpected EOF");
  pos_ += n;
}

std::string_view Decoder::Raw(size_t n) {
  if (n > Remaining()) Fail("unexpected EOF");
  std::string_view v(reinterpret_cast<const char*>(buf_.data() + pos_), n);
  pos_ += n;
  return v;
}

void Decoder::Charge(size_t n) {
  if (n > lim_.maxDecoded || decoded_ > lim_.maxDecoded - n) {
    Fail(runtime::Sprintf("gob: decoded value exceeds the limit of %d bytes", lim_.maxDecoded));
  }
  decoded_ += n;
}

void Decoder::readFull(uint8_t* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = src_.Read(p + got, n - got);
    if (!r.ok()) Fail(r.error().message());
    if (*r == 0) Fail("unexpected EOF");
    got += *r;
  }
}

bool Decoder::recvMessage() {
  uint8_t first;
  auto r = src_.Read(&first, 1);
  if (!r.ok()) Fail(r.error().message());
  if (*r == 0) return false;
  uint64_t count = first;
  if (first >= 0x80) {
    int n = -static_cast<int>(static_cast<int8_t>(first));
    if (n > 8) Fail("gob: encoded unsigned integer out of range");
    uint8_t b[8];
    readFull(b, static_cast<size_t>(n));
    count = 0;
    for (int i = 0; i < n; ++i) count = count << 8 | b[i];
  }
  if (count > lim_.maxMessage) {
    Fail(runtime::Sprintf("gob: message of %d bytes exceeds the limit of %d", count,
                          lim_.maxMessage));
  }
  if (count > lim_.maxStream - streamBytes_) {
    Fail(runtime::Sprintf("gob: stream exceeds the limit of %d bytes", lim_.maxStream));
  }
  streamBytes_ += count;
  buf_.resize(count);
  pos_ = 0;
  readFull(buf_.data(), count);
  return true;
}

const WireType& Decoder::Wire(int64_t id) {
  auto it = wire_.find(id);
  if (it == wire_.end()) Fail(runtime::Sprintf("gob: unknown type id %d", id));
  return it->second;
}

namespace {

bool validRef(int64_t id) { return (id >= ID_BOOL && id <= ID_INTERFACE) || id >= FIRST_USER_ID; }

}  // namespace

void Decoder::recvType(int64_t id) {
  if (id < FIRST_USER_ID || wire_.count(id) != 0) Fail("gob: duplicate type received");
  if (wire_.size() >= lim_.maxTypes) Fail("gob: too many types on one stream");

  auto name = [&]() {
    std::string_view n = Bytes();
    if (n.size() > lim_.maxName) Fail("gob: type name too long");
    return std::string(n);
  };
  // A struct of the description: calls onField(number) for each field sent, checks the deltas
  // and reads the terminator.
  auto fieldsOf = [&](int count, auto&& onField) {
    int64_t field = -1;
    for (;;) {
      uint64_t delta = Uint();
      if (delta == 0) return;
      if (delta > static_cast<uint64_t>(count - 1 - field)) Fail("gob: bad type description");
      field += static_cast<int64_t>(delta);
      onField(static_cast<int>(field));
    }
  };

  WireType w;
  int kinds = 0;
  auto common = [&]() {
    fieldsOf(2, [&](int f) {
      if (f == 0)
        w.name = name();
      else
        (void)Int();  // the id repeated; the definition's id is the one that counts
    });
  };
  auto ref = [&]() {
    int64_t r = Int();
    if (!validRef(r)) Fail(runtime::Sprintf("gob: bad type id %d in description", r));
    return r;
  };
  fieldsOf(7, [&](int kind) {
    ++kinds;
    switch (kind) {
      case 0:  // array: common, elem, len
        w.kind = WireType::Kind::Array;
        fieldsOf(3, [&](int f) {
          if (f == 0)
            common();
          else if (f == 1)
            w.elem = ref();
          else
            w.len = Int();
        });
        if (w.elem == 0 || w.len < 0) Fail("gob: bad array type description");
        break;
      case 1:  // slice: common, elem
        w.kind = WireType::Kind::Slice;
        fieldsOf(2, [&](int f) {
          if (f == 0)
            common();
          else
            w.elem = ref();
        });
        if (w.elem == 0) Fail("gob: bad slice type description");
        break;
      case 2:  // struct: common, fields
        w.kind = WireType::Kind::Struct;
        fieldsOf(2, [&](int f) {
          if (f == 0) {
            common();
            return;
          }
          size_t n = Count();
          if (n > lim_.maxFields) Fail("gob: too many fields in struct type");
          w.fields.reserve(n);
          for (size_t i = 0; i < n; ++i) {
            WireType::Field fld;
            fieldsOf(2, [&](int g) {
              if (g == 0)
                fld.name = name();
              else
                fld.id = ref();
            });
            if (fld.id == 0) Fail("gob: bad struct field description");
            w.fields.push_back(std::move(fld));
          }
        });
        break;
      case 3:  // map: common, key, elem
        w.kind = WireType::Kind::Map;
        fieldsOf(3, [&](int f) {
          if (f == 0)
            common();
          else if (f == 1)
            w.key = ref();
          else
            w.elem = ref();
        });
        if (w.key == 0 || w.elem == 0) Fail("gob: bad map type description");
        break;
      default:  // a value that encodes itself: common only
        w.kind = kind == 4   ? WireType::Kind::GobEncoder
                 : kind == 5 ? WireType::Kind::BinaryMarshaler
                             : WireType::Kind::TextMarshaler;
        fieldsOf(1, [&](int) { common(); });
        break;
    }
  });
  if (kinds != 1) Fail("gob: bad type description");
  wire_.emplace(id, std::move(w));
}

int64_t Decoder::TypeSequence(bool isInterface) {
  bool first = true;
  for (;;) {
    if (Remaining() == 0 && !recvMessage()) {
      Fail(first && !isInterface ? "EOF" : "unexpected EOF");
    }
    int64_t id = Int();
    if (id >= 0) return id;
    // The one negative id whose negation does not fit in 64 bits.
    if (id == std::numeric_limits<int64_t>::min()) Fail("gob: bad type id in description");
    recvType(-id);
    // After a description inside an interface value the count of the value may follow in the
    // same message.
    if (Remaining() > 0) {
      if (!isInterface) Fail("extra data in buffer");
      (void)Uint();
    }
    first = false;
  }
}

void Decoder::skipInterface() {
  uint64_t n = Uint();
  if (n == 0) return;
  if (n > lim_.maxName || n > Remaining()) Fail("gob: bad interface type name length");
  Drop(n);
  (void)TypeSequence(true);
  uint64_t len = Uint();
  if (len > Remaining()) Fail("gob: bad interface value length");
  Drop(len);
}

void Decoder::Skip(int64_t id) {
  Nest nest(*this);
  switch (id) {
    case ID_BOOL:
    case ID_INT:
    case ID_UINT:
    case ID_FLOAT:
      (void)Uint();
      return;
    case ID_BYTES:
    case ID_STRING: {
      uint64_t n = Uint();
      if (n > Remaining()) Fail("unexpected EOF");
      Drop(n);
      return;
    }
    case ID_COMPLEX:
      (void)Uint();
      (void)Uint();
      return;
    case ID_INTERFACE:
      skipInterface();
      return;
    default:
      break;
  }
  const WireType& w = Wire(id);
  switch (w.kind) {
    case WireType::Kind::Array: {
      size_t n = Count();
      if (static_cast<int64_t>(n) != w.len) Fail("gob: length mismatch in array");
      for (size_t i = 0; i < n; ++i) Skip(w.elem);
      return;
    }
    case WireType::Kind::Slice: {
      size_t n = Count();
      for (size_t i = 0; i < n; ++i) Skip(w.elem);
      return;
    }
    case WireType::Kind::Map: {
      size_t n = Count();
      for (size_t i = 0; i < n; ++i) {
        Skip(w.key);
        Skip(w.elem);
      }
      return;
    }
    case WireType::Kind::Struct: {
      int64_t field = -1;
      const int64_t nf = static_cast<int64_t>(w.fields.size());
      for (;;) {
        uint64_t delta = Uint();
        if (delta == 0) return;
        if (delta > static_cast<uint64_t>(nf - 1 - field)) Fail("gob: field number out of range");
        field += static_cast<int64_t>(delta);
        Skip(w.fields[static_cast<size_t>(field)].id);
      }
    }
    default: {
      uint64_t n = Uint();
      if (n > Remaining()) Fail("unexpected EOF");
      Drop(n);
      return;
    }
  }
}

const std::vector<int>& Decoder::FieldMap(int64_t wireId, const void* key,
                                          std::span<const std::string_view> localNames,
                                          std::string_view localName) {
  auto k = std::make_pair(wireId, key);
  auto it = fieldMaps_.find(k);
  if (it != fieldMaps_.end()) return it->second;
  const WireType& w = Wire(wireId);
  std::vector<int> m(w.fields.size(), -1);
  bool any = false;
  for (size_t i = 0; i < w.fields.size(); ++i) {
    for (size_t j = 0; j < localNames.size(); ++j) {
      if (w.fields[i].name == localNames[j]) {
        m[i] = static_cast<int>(j);
        any = true;
        break;
      }
    }
  }
  if (!any && !w.fields.empty() && !localNames.empty()) {
    Fail(runtime::Sprintf("gob: type mismatch: no fields matched compiling decoder for %s",
                          localName));
  }
  return fieldMaps_.emplace(k, std::move(m)).first->second;
}

}  // namespace flx::gob
