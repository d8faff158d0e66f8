// Guards on what the program's items tell assistive technology.
#pragma once

namespace vellicast_ui {

// Makes every text input whose characters are hidden (password, password
// shown while editing, no echo) or that is marked as a password edit report
// no text to accessibility: an empty value and an empty text interface,
// while its name, description, role and state stay; and makes a combo box
// report its current entry as value, its list as expanded state and an
// expand action that opens the list. Call once at start,
// before the first window is shown; later calls do nothing.
void install_accessibility_guards();

}  // namespace vellicast_ui
