#include <boost/json/parse.hpp>

#include "base/text.hpp"
#include "propresenter/follower.hpp"

namespace propresenter {

namespace json = boost::json;

namespace {

const char* KindName(json::kind k) {
  switch (k) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "number";
    case json::kind::string: return "string";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
  }
  return "value";
}

// Reads members into fields, remembering the first type mismatch; absent or null members leave
// their field as it was.
class Decoder {
 public:
  void String(const json::object& o, const char* key, std::string& out, const char* where) {
    const json::value* v = o.if_contains(key);
    if (!v || v->is_null()) return;
    if (const json::string* s = v->if_string()) {
      out.assign(s->data(), s->size());
    } else {
      Mismatch(*v, where, key, "string");
    }
  }
  void Int(const json::object& o, const char* key, std::int64_t& out, const char* where) {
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
  void Bool(const json::object& o, const char* key, bool& out, const char* where) {
    const json::value* v = o.if_contains(key);
    if (!v || v->is_null()) return;
    if (v->is_bool()) {
      out = v->get_bool();
    } else {
      Mismatch(*v, where, key, "bool");
    }
  }
  // The member `key` as an object; nullptr when absent or null, or (noting it) of another type.
  const json::object* Object(const json::object& o, const char* key, const char* where) {
    const json::value* v = o.if_contains(key);
    if (!v || v->is_null()) return nullptr;
    if (const json::object* obj = v->if_object()) return obj;
    Mismatch(*v, where, key, "object");
    return nullptr;
  }
  void Mismatch(const json::value& v, const char* where, const char* key, const char* want) {
    if (err) return;
    err = base::Errorf("cannot decode {} into {}{}{} of type {}", KindName(v.kind()), where,
                       *where && *key ? "." : "", key, want);
  }

  base::Error err;
};

}  // namespace

state::Applied state::apply(const Update& u) {
  std::string_view name = u.url;
  if (name.starts_with("/")) name.remove_prefix(1);
  if (name.starts_with("v1/")) name.remove_prefix(3);
  enum { kSlide, kIndex, kLayers } item;
  if (name == "status/slide") {
    item = kSlide;
    slide_.reset();
  } else if (name == "presentation/slide_index") {
    item = kIndex;
    index_.reset();
  } else if (name == "status/layers") {
    item = kLayers;
    have_layers_ = true;
    layer_slide_ = false;
  } else {
    return {};
  }

  const std::string_view data = base::TrimSpace(u.data);
  if (data.empty() || data == "null") return {true, {}};
  boost::system::error_code ec;
  json::parse_options opts;
  opts.allow_invalid_utf8 = true;
  const json::value v = json::parse(data, ec, {}, opts);
  if (ec) return {true, base::FromCode(ec)};
  if (v.is_null()) return {true, {}};
  const json::object* root = v.if_object();
  Decoder d;
  if (!root) {
    d.Mismatch(v, "", "", "object");
    return {true, d.err};
  }
  switch (item) {
    case kSlide:
      if (const json::object* c = d.Object(*root, "current", "")) {
        Slide s;
        d.String(*c, "text", s.text, "current");
        d.String(*c, "notes", s.notes, "current");
        d.String(*c, "uuid", s.uuid, "current");
        slide_ = std::move(s);
      }
      break;
    case kIndex:
      if (const json::object* p = d.Object(*root, "presentation_index", "")) {
        Index i;
        d.Int(*p, "index", i.index, "presentation_index");
        if (const json::object* id = d.Object(*p, "presentation_id", "presentation_index")) {
          d.String(*id, "uuid", i.uuid, "presentation_index.presentation_id");
          d.String(*id, "name", i.name, "presentation_index.presentation_id");
        }
        index_ = std::move(i);
      }
      break;
    case kLayers:
      d.Bool(*root, "slide", layer_slide_, "");
      break;
  }
  return {true, d.err};
}

Current state::current() const {
  Current c;
  if (index_) {
    c.index = index_->index;
    c.presentation = index_->name;
    c.presentation_uuid = index_->uuid;
  }
  if (slide_) {
    c.uuid = slide_->uuid;
    c.text = slide_->text;
    c.notes = slide_->notes;
    c.live = !c.uuid.empty() || !c.text.empty();
  }
  if (have_layers_ && !layer_slide_) c.live = false;
  return c;
}

}  // namespace propresenter
