/*
 * Folds stream updates into the last known slide, index and slide layer flag, and flattens these
 * into what is on screen. apply finds the item from the url, parses the data, clears that item's
 * old value and stores what decodes. current combines the three on demand, so the order in which
 * different items arrive does not matter.
 */
#include "propresenter/state.hpp"

#include "base/json_fields.hpp"
#include "base/text.hpp"
#include "propresenter/items.hpp"

namespace propresenter {

namespace json = boost::json;

State::Applied State::apply(const Update& u) {
  const std::string_view name = ItemName(u.url);
  enum { kSlide, kIndex, kLayers } item;
  if (name == kSlideItem) {
    item = kSlide;
  } else if (name == kIndexItem) {
    item = kIndex;
  } else if (name == kLayersItem) {
    item = kLayers;
  } else {
    return {};
  }

  // Data that is no object at all changes nothing: the item stays as it was until ProPresenter
  // sends something readable.
  const std::string_view data = base::TrimSpace(u.data);
  // Empty data counts as null, so an update without a value clears its item.
  base::Result<json::value> parsed = json::value(nullptr);
  if (!data.empty()) parsed = base::ParseJSON(data);
  if (!parsed) return {true, parsed.error()};
  const json::value& v = *parsed;
  const json::object* root = v.if_object();
  base::JsonFields d;
  if (!root && !v.is_null()) {
    d.Mismatch(v, "", "", "object");
    return {true, d.err};
  }

  // Clearing waits until the data is known to be an object or null. Members missing from the new
  // object then take their defaults instead of keeping values from the previous slide or
  // presentation.
  switch (item) {
    case kSlide:
      slide_.reset();
      break;
    case kIndex:
      index_.reset();
      break;
    case kLayers:
      // Even a null value counts as having heard of the layers, and leaves the slide layer off.
      have_layers_ = true;
      layer_slide_ = false;
      break;
  }
  if (!root) return {true, {}};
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

Current State::current() const {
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
    // Notes alone do not make a slide live: with uuid and text both empty, live stays false.
    c.live = !c.uuid.empty() || !c.text.empty();
  }
  // Until status/layers has been heard, the slide's content alone decides. Afterwards a layer that
  // is off overrides it, while the text and notes stay filled in.
  if (have_layers_ && !layer_slide_) c.live = false;
  return c;
}

}  // namespace propresenter
