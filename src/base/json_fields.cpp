#include "base/json_fields.hpp"

#include <boost/json/parse.hpp>

namespace base {

namespace json = boost::json;

namespace {

const char* KindName(json::kind k) {
  switch (k) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "number";
    case json::kind::string:
      return "string";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
  }
  return "value";
}

}  // namespace

Result<json::value> ParseJSON(std::string_view text) {
  json::parse_options opts;
  opts.allow_invalid_utf8 = true;
  boost::system::error_code ec;
  json::value v = json::parse(text, ec, {}, opts);
  if (ec) return FromCode(ec);
  return v;
}

void JsonFields::String(const json::object& o, const char* key, std::string& out,
                        const char* where) {
  const json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return;
  if (const json::string* s = v->if_string()) {
    out.assign(s->data(), s->size());
  } else {
    Mismatch(*v, where, key, "string");
  }
}

void JsonFields::Int(const json::object& o, const char* key, std::int64_t& out, const char* where) {
  const json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return;
  if (v->is_int64()) {
    out = v->get_int64();
  } else if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    out = static_cast<std::int64_t>(v->get_uint64());
  } else {
    Mismatch(*v, where, key, "integer");
  }
}

void JsonFields::Bool(const json::object& o, const char* key, bool& out, const char* where) {
  const json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return;
  if (v->is_bool()) {
    out = v->get_bool();
  } else {
    Mismatch(*v, where, key, "bool");
  }
}

const json::object* JsonFields::Object(const json::object& o, const char* key, const char* where) {
  const json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return nullptr;
  if (const json::object* obj = v->if_object()) return obj;
  Mismatch(*v, where, key, "object");
  return nullptr;
}

const json::array* JsonFields::Array(const json::object& o, const char* key, const char* where) {
  const json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return nullptr;
  if (const json::array* a = v->if_array()) return a;
  Mismatch(*v, where, key, "array");
  return nullptr;
}

void JsonFields::Mismatch(const json::value& v, const char* where, const char* key,
                          const char* want) {
  if (err) return;
  err = Errorf("cannot decode {} into {}{}{} of type {}", KindName(v.kind()), where,
               *where && *key ? "." : "", key, want);
}

}  // namespace base
