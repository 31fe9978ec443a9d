#include "tree.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "platform/utf16.h"

namespace tactile {
namespace {

using Type = platform::AttrValue::Type;

std::u16string Ascii(std::string_view s) { return std::u16string(s.begin(), s.end()); }

// Numbers as the platform writes them: whole values without a fraction, others in their shortest
// round-trip form.
std::u16string NumberText(const platform::Number& n) {
  if (n.is_integer) return Ascii(std::to_string(n.integer));
  if (std::isfinite(n.real) && n.real == std::trunc(n.real) && std::fabs(n.real) < 1e15) {
    return Ascii(std::to_string(static_cast<std::int64_t>(n.real)));
  }
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, n.real);
  return Ascii(std::string_view(buf, r.ptr - buf));
}

bool NonEmptyArray(const AxValue& v) { return v->type == Type::kArray && !v->elements.empty(); }

}  // namespace

std::optional<std::u16string> StringAttr(platform::Desktop& desktop, platform::Element element,
                                         const std::string& attribute) {
  AxValue value(desktop);
  if (CopyAttribute(desktop, element, attribute, value) != platform::kAxSuccess) {
    return std::nullopt;
  }
  std::u16string text;
  switch (value->type) {
    case Type::kString:
      text = value->string;
      break;
    case Type::kNumber:
      text = NumberText(value->number);
      break;
    case Type::kBoolean:
      text = Ascii(value->boolean ? "true" : "false");
      break;
    default:
      return std::nullopt;
  }
  return CutUnits(text, kMaxTextUnits);
}

AxValue ChildrenOf(platform::Desktop& desktop, platform::Element element) {
  AxValue value(desktop);
  if (CopyAttribute(desktop, element, "AXChildren", value) == platform::kAxSuccess &&
      NonEmptyArray(value)) {
    return value;
  }
  if (CopyAttribute(desktop, element, "AXVisibleChildren", value) == platform::kAxSuccess &&
      NonEmptyArray(value)) {
    return value;
  }
  if (CopyAttribute(desktop, element, "AXContents", value) == platform::kAxSuccess) {
    if (NonEmptyArray(value)) return value;
    if (value->type == Type::kElement) {
      value.out()->type = Type::kArray;  // the one reference it holds becomes the only entry
      return value;
    }
  }
  desktop.ReleaseValue(*value.out());
  return value;
}

bool IsEditable(platform::Desktop& desktop, platform::Element element, std::u16string_view role) {
  if (role == u"AXTextField" || role == u"AXTextArea" || role == u"AXComboBox") return true;
  bool settable = false;
  return desktop.IsAttributeSettable(element, "AXValue", &settable) == platform::kAxSuccess &&
         settable;
}

void AddFrame(platform::Desktop& desktop, platform::Element element, const FrontWindow& front,
              nlohmann::json& node) {
  platform::Point position;
  if (!CopyPoint(desktop, element, &position)) return;
  platform::Size size;
  if (!CopySize(desktop, element, &size)) size = platform::Size{};
  position = platform::Point{position.x * front.scale + front.origin.x,
                             position.y * front.scale + front.origin.y};
  size = platform::Size{size.width * front.scale, size.height * front.scale};
  const platform::Point p = ConvertPoint(front.flip_mode, position.x, position.y, size.width,
                                         size.height, front.screen_height);
  if (front.has_frame) {
    node["x"] = RoundToInteger(p.x - front.frame.x);
    node["y"] = RoundToInteger(p.y - front.frame.y);
  }
  if (size.width > 0) node["width"] = RoundToInteger(size.width);
  if (size.height > 0) node["height"] = RoundToInteger(size.height);
}

void Walk(platform::Desktop& desktop, platform::Element element, const FrontWindow& front,
          int depth, std::int64_t& counter, nlohmann::json& nodes) {
  if (element == 0 || nodes.size() >= kMaxNodes) return;
  const std::int64_t index = counter++;
  const std::u16string role = StringAttr(desktop, element, "AXRole").value_or(u"AXUnknown");
  std::optional<std::u16string> name = StringAttr(desktop, element, "AXTitle");
  if (!name) name = StringAttr(desktop, element, "AXDescription");
  const std::optional<std::u16string> value = StringAttr(desktop, element, "AXValue");

  nlohmann::json node = {{"index", index},
                         {"role", Utf16ToUtf8(role)},
                         {"editable", IsEditable(desktop, element, role)}};
  if (name) node["name"] = Utf16ToUtf8(*name);
  if (value) node["value"] = Utf16ToUtf8(*value);
  AddFrame(desktop, element, front, node);
  nodes.push_back(std::move(node));

  // Nothing below the deepest level is reported (nor counted), so its children are not asked.
  if (depth == kMaxDepth) return;
  const AxValue children = ChildrenOf(desktop, element);
  for (const platform::Element child : children->elements) {
    if (nodes.size() >= kMaxNodes) break;
    Walk(desktop, child, front, depth + 1, counter, nodes);
  }
}

AxElement ElementAt(platform::Desktop& desktop, platform::Element element, int depth,
                    std::int64_t& counter, std::int64_t target) {
  if (element == 0) return AxElement();
  if (counter++ == target) return RetainElement(desktop, element);
  if (depth == kMaxDepth) return AxElement();  // as Walk: nothing below is numbered
  const AxValue children = ChildrenOf(desktop, element);
  for (const platform::Element child : children->elements) {
    AxElement found = ElementAt(desktop, child, depth + 1, counter, target);
    if (found) return found;
  }
  return AxElement();
}

Result<Resolved> Resolve(platform::Desktop& desktop, const std::optional<std::string>& bundle_id,
                         std::int32_t index) {
  auto front = OpenFront(desktop, bundle_id);
  if (!front) return std::unexpected(front.error());
  // The walk numbers elements and reads nothing of them: a desktop that reads ahead reads less.
  desktop.ExpectIndexWalk(index);
  std::int64_t counter = 0;
  AxElement element = ElementAt(desktop, front->window_element.get(), 0, counter, index);
  if (!element) {
    FrontRelease(*front);
    return std::unexpected(kElementNotFound);
  }
  return Resolved{std::move(*front), std::move(element)};
}

}  // namespace tactile
