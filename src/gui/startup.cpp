#include "gui/startup.h"

#include <QFontDatabase>
#include <QImageReader>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <thread>
#ifdef __linux__
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>
#endif
#ifdef __GLIBC__
#include <malloc.h>
#endif
#ifdef TOVAN_HAVE_FONTCONFIG
#include <fontconfig/fontconfig.h>
#endif

#include "flasher_core/config.h"
#include "flasher_core/resources.h"
#include "gui/frame_outline.h"

namespace gui::startup {

namespace cfg = flasher_core::config;

namespace {

// Largest icon entry the window loads for itself: the title bar and the task switcher use up to 64
// pixels (at 200 %); the larger entries are for the file manager.
constexpr int ICON_MAX_WINDOW_SIZE = 64;

// How long the UI thread waits awake for the fonts' configuration before it sleeps.
constexpr auto FONT_CONFIGURATION_AWAKE_WAIT = std::chrono::milliseconds(5);

// Set once by begin_font_configuration(), before any thread that waits for it exists.
std::shared_future<void> font_configuration;

#ifdef TOVAN_HAVE_FONTCONFIG
void read_font_configuration()
{
    (void)FcInit();
}

#ifdef __linux__
struct PlacedReading {
    std::promise<void> done;
    cpu_set_t allowed; // the process's processors, given back to the thread once it runs
};

void *run_placed_reading(void *arg)
{
    std::unique_ptr<PlacedReading> reading(static_cast<PlacedReading *>(arg));
    (void)sched_setaffinity(0, sizeof reading->allowed, &reading->allowed);
    read_font_configuration();
    reading->done.set_value();
    return nullptr;
}

// Starts the reading on a detached thread placed on another of the process's processors than this one's;
// nothing when the thread cannot be made.
std::optional<std::shared_future<void>> start_placed_reading()
{
    auto reading = std::make_unique<PlacedReading>();
    if (sched_getaffinity(0, sizeof reading->allowed, &reading->allowed) != 0)
        return std::nullopt;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return std::nullopt;
    cpu_set_t elsewhere = reading->allowed;
    const int here = sched_getcpu();
    if (here >= 0 && here < CPU_SETSIZE)
        CPU_CLR(here, &elsewhere);
    if (CPU_COUNT(&elsewhere) > 0)
        (void)pthread_attr_setaffinity_np(&attributes, sizeof elsewhere, &elsewhere);
    (void)pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    std::shared_future<void> done = reading->done.get_future().share();
    pthread_t thread;
    const bool started = pthread_create(&thread, &attributes, run_placed_reading, reading.get()) == 0;
    pthread_attr_destroy(&attributes);
    if (!started)
        return std::nullopt;
    (void)reading.release(); // the thread owns it now
    return done;
}
#endif
#endif

} // namespace

void grow_heap_in_large_pages()
{
#if defined(__linux__) && defined(__GLIBC__)
    constexpr std::uintptr_t LARGE_PAGE = 2u << 20;
    constexpr int HEAP_GROWTH = 4 << 20;
    constexpr std::size_t PIECE = 64 << 10; // below the size from which malloc maps blocks apart
    constexpr int MOST_PIECES = 16;         // more than the heap holds free when main begins
    auto *const before = static_cast<char *>(sbrk(0));
    if (before == reinterpret_cast<char *>(-1))
        return;
    if (mallopt(M_TOP_PAD, HEAP_GROWTH) != 1 || mallopt(M_TRIM_THRESHOLD, 2 * HEAP_GROWTH) != 1)
        return;
    // The heap grows by the pad the next time it grows: allocating until it does makes that now.
    void *pieces[MOST_PIECES] = {};
    for (int i = 0; i < MOST_PIECES && static_cast<char *>(sbrk(0)) == before; ++i)
        pieces[i] = malloc(PIECE);
    for (void *piece : pieces)
        free(piece);
    auto *const after = static_cast<char *>(sbrk(0));
    const std::uintptr_t from = (reinterpret_cast<std::uintptr_t>(before) + LARGE_PAGE - 1) & ~(LARGE_PAGE - 1);
    const std::uintptr_t to = reinterpret_cast<std::uintptr_t>(after) & ~(LARGE_PAGE - 1);
    if (after != reinterpret_cast<char *>(-1) && to > from)
        (void)madvise(reinterpret_cast<void *>(from), to - from, MADV_HUGEPAGE);
#endif
}

void begin_font_configuration()
{
#ifdef TOVAN_HAVE_FONTCONFIG
    if (font_configuration.valid())
        return;
#ifdef __linux__
    if (std::optional<std::shared_future<void>> placed = start_placed_reading()) {
        font_configuration = std::move(*placed);
        return;
    }
#endif
    font_configuration = std::async(std::launch::async, read_font_configuration).share();
#endif
}

void await_font_configuration()
{
    if (!font_configuration.valid())
        return;
    const auto until = std::chrono::steady_clock::now() + FONT_CONFIGURATION_AWAKE_WAIT;
    while (font_configuration.wait_for(std::chrono::seconds(0)) != std::future_status::ready
           && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    font_configuration.wait();
}

void load_font_database()
{
    if (font_configuration.valid())
        font_configuration.wait();
    // Any first use loads it under Qt's lock; the UI thread waits for it only if it needs a font sooner.
    (void)QFontDatabase::families();
}

FrameImage draw_frame_image(const theme::ImageDrawingFn &image_drawing)
{
    FrameImage frame;
    if (image_drawing) {
        frame.requested = true;
        try {
            frame.image = FrameOutline::draw(image_drawing);
        } catch (...) {
            frame.error = std::current_exception();
        }
    }
    return frame;
}

std::future<FrameImage> start_frame_image(theme::ImageDrawingFn image_drawing)
{
    const auto where = font_configuration.valid() ? std::launch::deferred : std::launch::async;
    return std::async(where, [image_drawing = std::move(image_drawing)] { return draw_frame_image(image_drawing); });
}

std::optional<QImage> read_logo_image()
{
    QImage image;
    if (!image.load(flasher_core::resources::resource_path(QString::fromUtf8(cfg::APP_LOGO_PNG))))
        return std::nullopt;
    return image;
}

QList<QImage> read_icon_images()
{
    QImageReader reader(flasher_core::resources::resource_path(QString::fromUtf8(cfg::APP_ICON_ICO)));
    if (!reader.canRead())
        return {};
    QList<QImage> small;
    QList<QImage> large;
    const int count = std::max(1, reader.imageCount());
    for (int i = 0; i < count; ++i) {
        if (i > 0 && !reader.jumpToImage(i))
            break;
        const bool is_small = reader.size().isValid() && reader.size().width() <= ICON_MAX_WINDOW_SIZE;
        if (!is_small && !small.isEmpty())
            continue;
        const QImage image = reader.read();
        if (!image.isNull())
            (is_small ? small : large) << image;
    }
    // A file holding nothing small still gives its images.
    return small.isEmpty() ? large : small;
}

} // namespace gui::startup
