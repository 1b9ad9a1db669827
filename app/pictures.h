// The pictures compiled into the program: the state pictures by id and the window icon.
#pragma once

#include <QIcon>
#include <QPalette>
#include <QPixmap>
#include <optional>

namespace k4::app {

// The state picture `id` from the program's resources, its three greys (223, 192, 128)
// replaced by the palette's light, face and shadow colours so that it sits on the form
// as a 3D control would. Nothing when the program has no picture of that id.
std::optional<QPixmap> LoadStatePicture(int id, const QPalette& palette);

// Whether the program has the state picture `id`; any thread.
bool HasStatePicture(int id);

// The icon of the window (a desktop computer linked by a cable to a phone).
QIcon AppIcon();

}  // namespace k4::app
