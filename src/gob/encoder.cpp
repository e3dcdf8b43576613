#include "gob/encoder.h"

#include "gob/wire.h"

namespace flx::gob {
namespace {

// Writes the fields of one struct value: the delta from the previous field number, then the
// field's value; end() writes the terminating zero delta.
struct StructWriter {
  std::string& out;
  int last = -1;
  void field(int f) {
    PutUint(out, static_cast<uint64_t>(f - last));
    last = f;
  }
  void end() { PutUint(out, 0); }
};

// The common part of every description: the type's name and its id.
void putCommon(std::string& out, const std::string& name, int64_t id) {
  StructWriter c{out};
  if (!name.empty()) {
    c.field(0);
    PutBytes(out, name);
  }
  c.field(1);
  PutInt(out, id);
  c.end();
}

}  // namespace

int64_t Encoder::assign(const TypeInfo* t) {
  if (t->kind == TypeKind::Builtin) return t->builtin;
  auto it = ids_.find(t);
  if (it != ids_.end()) return it->second;
  if (next_ == 0) next_ = FIRST_USER_ID;
  int64_t id = next_++;
  ids_.emplace(t, id);
  if (t->elem) assign(t->elem);
  if (t->key) assign(t->key);
  for (const auto& f : t->fields) assign(f.second);
  return id;
}

void Encoder::describe(const TypeInfo* t) {
  if (t->kind == TypeKind::Builtin || sent_[t]) return;
  sent_[t] = true;
  const int64_t id = ids_.at(t);
  std::string msg;
  PutInt(msg, -id);
  StructWriter wt{msg};
  switch (t->kind) {
    case TypeKind::Array: {
      wt.field(0);
      StructWriter a{msg};
      a.field(0);
      putCommon(msg, t->name, id);
      a.field(1);
      PutInt(msg, assign(t->elem));
      if (t->len != 0) {
        a.field(2);
        PutInt(msg, t->len);
      }
      a.end();
      break;
    }
    case TypeKind::Slice: {
      wt.field(1);
      StructWriter s{msg};
      s.field(0);
      putCommon(msg, t->name, id);
      s.field(1);
      PutInt(msg, assign(t->elem));
      s.end();
      break;
    }
    case TypeKind::Struct: {
      wt.field(2);
      StructWriter s{msg};
      s.field(0);
      putCommon(msg, t->name, id);
      if (!t->fields.empty()) {
        s.field(1);
        PutUint(msg, t->fields.size());
        for (const auto& f : t->fields) {
          StructWriter fw{msg};
          fw.field(0);
          PutBytes(msg, f.first);
          fw.field(1);
          PutInt(msg, assign(f.second));
          fw.end();
        }
      }
      s.end();
      break;
    }
    case TypeKind::Map: {
      wt.field(3);
      StructWriter m{msg};
      m.field(0);
      putCommon(msg, t->name, id);
      m.field(1);
      PutInt(msg, assign(t->key));
      m.field(2);
      PutInt(msg, assign(t->elem));
      m.end();
      break;
    }
    case TypeKind::GobEncoder: {
      wt.field(4);
      StructWriter g{msg};
      g.field(0);
      putCommon(msg, t->name, id);
      g.end();
      break;
    }
    case TypeKind::Builtin:
      break;
  }
  wt.end();
  AppendMessage(pending_, msg);
  if (t->elem) describe(t->elem);
  if (t->key) describe(t->key);
  for (const auto& f : t->fields) describe(f.second);
}

int64_t Encoder::Id(const TypeInfo& t) {
  int64_t id = assign(&t);
  describe(&t);
  return id;
}

runtime::Error Encoder::finish(std::string& body, std::string* out) {
  if (body.size() >= (size_t{1} << 30)) {
    pending_.clear();
    return runtime::Error("gob: encoder: message too big");
  }
  out->append(pending_);
  pending_.clear();
  AppendMessage(*out, body);
  return {};
}

}  // namespace flx::gob
