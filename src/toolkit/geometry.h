// Sizes, points and rectangles of the toolkit, in device-independent units unless a name
// says otherwise. The window scales units to pixels by the display's content scale.
#pragma once

namespace toolkit {

struct Size {
  float width = 0;
  float height = 0;
  bool operator==(const Size&) const = default;
};

struct Point {
  float x = 0;
  float y = 0;
  bool operator==(const Point&) const = default;
};

struct Rect {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
  bool operator==(const Rect&) const = default;

  bool contains(Point p) const {
    return p.x >= x && p.y >= y && p.x < x + width && p.y < y + height;
  }
  Size size() const { return {width, height}; }
};

}  // namespace toolkit
