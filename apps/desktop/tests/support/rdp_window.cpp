/*
 * Plays a user at the program's window with xdotool and judges the result from screenshots. Person
 * starts the program in a quiet home; start must come first, since it finds the window id that
 * click and move use and asks for the keyboard. open_address, sign_in and accept_certificate then
 * follow a connection step by step, the last two waiting for a button found by its colour, and
 * shows compares the window's remote picture with the server's own screen.
 */
#include "support/rdp_window.hpp"

#include <QDir>
#include <QImage>
#include <QString>

#include <algorithm>
#include <cstdlib>

namespace vellicast::testing {

using namespace std::chrono_literals;
using test_support::ScreenImage;

// A pixel takes four bytes, blue, green and red first: at width 10, (1, 2) starts at byte (2 * 10
// + 1) * 4 = 84. The caller keeps x and y inside the image; nothing is checked here.
Rgb pixel(const ScreenImage& image, int x, int y) {
    const std::size_t at = (std::size_t(y) * image.width + std::size_t(x)) * 4;
    return {image.bgrx[at + 2], image.bgrx[at + 1], image.bgrx[at]};
}

bool near(Rgb a, Rgb b, int tolerance) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
           std::abs(a.b - b.b) <= tolerance;
}

std::optional<Box> find_colour(const ScreenImage& image, Rgb colour, int tolerance, int top,
                               int at_least, int bottom) {
    // Starts inside out so that the first match sets all four edges, which are inclusive: matches
    // at (3, 5) and (7, 9) give left 3, top 5, right 7, bottom 9.
    Box box{int(image.width), int(image.height), -1, -1};
    int count = 0;
    const int end = bottom < 0 ? int(image.height) : std::min(bottom, int(image.height));
    for (int y = top; y < end; ++y) {
        for (int x = 0; x < int(image.width); ++x) {
            if (!near(pixel(image, x, y), colour, tolerance)) continue;
            ++count;
            box.left = std::min(box.left, x);
            box.top = std::min(box.top, y);
            box.right = std::max(box.right, x);
            box.bottom = std::max(box.bottom, y);
        }
    }
    if (count < at_least) return std::nullopt;
    return box;
}

// A row with 20 pixels of the button colour may be a button's top edge, so that colour is boxed
// over the 30 rows from there. When the box is too small for a button, the search goes on below
// its bottom row.
std::optional<Box> primary_button(const ScreenImage& window) {
    for (int y = kBelowTabs; y < int(window.height); ++y) {
        int in_row = 0;
        for (int x = 0; x < int(window.width); ++x)
            in_row += near(pixel(window, x, y), kPrimary, 6);
        if (in_row < 20) continue;
        const auto box = find_colour(window, kPrimary, 6, y, 200, y + 30);
        if (box && box->width() >= 48 && box->height() >= 20) return box;
        if (box) y = box->bottom;
    }
    return std::nullopt;
}

// The box around the window's magenta pixels is taken as the place of the remote picture, so the
// server's screen has to show that colour out to its edges. One pixel in eight each way is
// compared: an 800x600 server gives 100 * 75 = 7500 samples.
double shown_share(const ScreenImage& server, const ScreenImage& window) {
    const auto frame = find_colour(window, kMagenta, 40, 0, 400);
    if (!frame || frame->width() < 50 || frame->height() < 50) return 0;
    const double sx = double(frame->width()) / server.width;
    const double sy = double(frame->height()) / server.height;
    int shown = 0, asked = 0;
    for (std::uint32_t y = 4; y < server.height; y += 8) {
        for (std::uint32_t x = 4; x < server.width; x += 8) {
            // Scales the centre of the server's pixel: with an 800 wide screen in a 400 wide box,
            // x = 4 lands int(4.5 * 0.5) = 2 pixels from the left edge.
            const int wx = frame->left + int((x + 0.5) * sx);
            const int wy = frame->top + int((y + 0.5) * sy);
            ++asked;
            if (wx < int(window.width) && wy < int(window.height) &&
                near(pixel(server, int(x), int(y)), pixel(window, wx, wy), 40)) {
                ++shown;
            }
        }
    }
    return double(shown) / asked;
}

namespace {

RunningProgram::Options program_options(const Person::Options& options) {
    RunningProgram::Options o;
    o.server_args = options.server_args;
    if (!options.log.empty()) o.log = options.log;
    return o;
}

}  // namespace

// The program's environment names the home, so home_ must stay declared ahead of program_ in the
// class.
Person::Person(const std::string& program, const TempFolder& dir, std::vector<std::string> env,
               Options options)
    : home_(quiet_home(dir)),
      screenshots_(options.screenshots),
      program_(
          program, dir,
          [&] {
              env.push_back("HOME=" + home_.string());
              env.push_back("SDL_AUDIODRIVER=dummy");
              return env;
          }(),
          program_options(options)) {}

bool Person::start() {
    if (!program_.wait_until_shown()) return false;
    window_ = program_.window_id();
    if (window_.empty()) return false;
    // No window manager: the window takes the keyboard when asked.
    return run("xdotool windowfocus --sync " + window_);
}

bool Person::run(const std::string& command) const {
    program_.on_display(command);
    return true;
}

void Person::keys(const std::string& names) const {
    run("xdotool key --delay 40 " + names);
}

void Person::type(const std::string& text) const {
    run("xdotool type --delay 40 " + quoted(text));
}

void Person::click(int x, int y) const {
    run("xdotool mousemove --window " + window_ + " " + std::to_string(x) + " " +
        std::to_string(y) + " click 1");
}

void Person::move(int x, int y) const {
    run("xdotool mousemove --window " + window_ + " " + std::to_string(x) + " " +
        std::to_string(y));
}

void Person::keep_screen(const std::string& name) const {
    if (screenshots_.empty()) return;
    const auto shot = screen();
    if (!shot) return;
    const QString dir = QString::fromStdString(screenshots_);
    QDir().mkpath(dir);
    // QImage uses the captured bytes in place, so shot has to outlive it. Format_RGB32 matches
    // their blue, green, red order on a little-endian machine.
    const QImage image(shot->bgrx.data(), int(shot->width), int(shot->height), int(shot->width * 4),
                       QImage::Format_RGB32);
    image.save(dir + "/window-rdp-" + QString::fromStdString(name) + ".png");
}

std::optional<Box> Person::wait_for_card(std::optional<Box> not_this) const {
    std::optional<Box> found;
    poll_until(
        [&] {
            const auto shot = screen();
            if (shot) found = primary_button(*shot);
            return found && found != not_this;
        },
        60s);
    // At the time limit, found is either empty or still the old button; both mean that no new card
    // came.
    if (found == not_this) return std::nullopt;
    return found;
}

void Person::open_address(const std::string& address) const {
    keys("ctrl+k");
    type(address);
    keys("Return");
}

std::optional<Box> Person::sign_in(const std::string& account, const std::string& password) const {
    const auto card = wait_for_card();
    if (!card) return std::nullopt;
    if (!account.empty()) {
        type(account);
        keys("Return");
    }
    type(password);
    keys("Return");
    return card;
}

// The sign-in card may still be on screen, so only a button whose box differs from that card's
// counts as the next one.
bool Person::accept_certificate(const Box& sign_in_button, const std::string& screenshot) const {
    const auto card = wait_for_card(sign_in_button);
    if (!card) return false;
    if (!screenshot.empty()) keep_screen(screenshot);
    click(card->x(), card->y());
    return true;
}

bool Person::sign_in_and_accept_certificate(const std::string& account, const std::string& password,
                                            const std::string& screenshot) const {
    const auto card = sign_in(account, password);
    return card && accept_certificate(*card, screenshot);
}

// Both screens are captured anew on each poll, and nine tenths of the samples must match.
// last_share gets the latest share on failure too; it is 0 when a capture failed.
bool Person::shows(const std::string& server_display, double* last_share) const {
    double share = 0;
    const bool seen = poll_until(
        [&] {
            const auto server = test_support::capture_root(server_display);
            const auto window = screen();
            share = server && window ? shown_share(*server, *window) : 0;
            return share >= 0.9;
        },
        60s);
    if (last_share) *last_share = share;
    return seen;
}

}  // namespace vellicast::testing
