// Colours of every button role and state, tabs, progress bar, footer, the password character, and
// the rounded frame outline with its Lanczos-shrunk image and its fallbacks.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStyleOption>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <cmath>
#include <gmock/gmock.h>

#include "flasher_core/config.h"
#include "gui/lanczos.h"
#include "gui/theme.h"
#include "gui/widgets.h"
#include "gui_test_support.h"

using namespace gui_test;
namespace cfg = flasher_core::config;

namespace {

// A pixel of the button's face away from its text and its rounded corners.
QColor face_colour(QPushButton *button)
{
    const QImage image = button->grab().toImage();
    // Column 6 lies inside the button but clear of its rounded corners and of centred text, and
    // the vertical middle avoids the top and bottom edges. The pixel is therefore the plain face
    // colour of whatever state the button is in when grabbed.
    return image.pixelColor(6, image.height() / 2);
}

bool has_text_colour(QWidget *widget, QColor colour)
{
    const QImage image = widget->grab().toImage();
    // Searches the whole grabbed image rather than one pixel, because where the glyphs land
    // depends on the font and the length of the label.
    return has_colour(image, image.rect(), colour, 24);
}

QImage solid(int w, int h, QColor colour)
{
    // Premultiplied ARGB32 keeps alpha, so a Qt::transparent fill gives pixels that are zero in
    // every channel, which the transparency tests rely on.
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    image.fill(colour);
    return image;
}

} // namespace

TEST(Lanczos, KernelIsOneAtZeroAndVanishesAtIntegersAndOutsideItsLobes)
{
    // The second argument is the lobe count, 3. The values 1, 2, -1 and -2 are the sinc zeros
    // inside the window, and 3, 4.5 and -7 lie on or beyond its edge.
    EXPECT_DOUBLE_EQ(gui::lanczos::kernel(0.0, 3), 1.0);
    for (double x : {1.0, 2.0, -1.0, -2.0, 3.0, 4.5, -7.0})
        EXPECT_NEAR(gui::lanczos::kernel(x, 3), 0.0, 1e-12) << x;
    // Near the centre the weight stays high: at 0.5 the kernel is sinc(0.5)·sinc(0.5/3) ≈ 0.637 ×
    // 0.955 ≈ 0.61.
    EXPECT_GT(gui::lanczos::kernel(0.5, 3), 0.5);
    // At 1.5 the value is sinc(1.5)·sinc(0.5) ≈ -0.212 × 0.637 ≈ -0.135.
    EXPECT_LT(gui::lanczos::kernel(1.5, 3), 0.0); // the negative lobe that sharpens
    EXPECT_DOUBLE_EQ(gui::lanczos::kernel(0.7, 3), gui::lanczos::kernel(-0.7, 3));
}

TEST(Lanczos, FlatImagesStayFlatAtEverySize)
{
    const QColor colour(71, 66, 194, 255);
    // The targets cover an even shrink, an uneven one, a squashed strip and an enlargement to
    // 200×300, so both shrinking and enlarging are checked on a flat colour.
    for (QSize target : {QSize(32, 32), QSize(7, 5), QSize(128, 3), QSize(200, 300)}) {
        const QImage out = gui::lanczos::resize(solid(128, 128, colour), target.width(), target.height());
        ASSERT_EQ(out.size(), target);
        // Every pixel, borders included, must be within 1 of the source colour, so only rounding
        // is tolerated.
        for (int y = 0; y < out.height(); ++y)
            for (int x = 0; x < out.width(); ++x)
                ASSERT_LE(colour_distance(out.pixelColor(x, y), colour), 1) << x << "," << y;
    }
    // A fully transparent source must come out with alpha 0 and not pick up a faint alpha.
    const QImage clear = gui::lanczos::resize(solid(64, 64, Qt::transparent), 16, 16);
    EXPECT_EQ(clear.pixelColor(8, 8).alpha(), 0);
}

TEST(Lanczos, ShrinkingAveragesBlocksAndKeepsEdgesInPlace)
{
    // Left half black, right half white, shrunk 4 times: the halves stay at their sides, a pixel
    // straddling nothing keeps its colour and the image is symmetric about the edge.
    QImage source = solid(64, 8, Qt::white);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 32; ++x)
            source.setPixelColor(x, y, Qt::black);
    // 64×8 shrunk to 16×2 is a factor of 4. The centre of output pixel 2 maps to source x = (2 +
    // 0.5) × 4 = 10 and that of pixel 13 to 54, both far from the black/white edge at x = 32.
    const QImage out = gui::lanczos::resize(source, 16, 2);
    EXPECT_LE(out.pixelColor(2, 1).red(), 2);
    EXPECT_GE(out.pixelColor(13, 1).red(), 253);
    // Pixel x and pixel 15 - x mirror each other about the edge at output 8, so one's darkness
    // must match the other's lightness: their reds add up to about 255.
    for (int x = 0; x < 8; ++x)
        EXPECT_NEAR(out.pixelColor(x, 0).red() + out.pixelColor(15 - x, 0).red(), 255, 2) << x;
    // Fine detail above the new resolution is filtered out, not aliased: stripes of 1 pixel become grey.
    QImage stripes = solid(64, 64, Qt::white);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; x += 2)
            stripes.setPixelColor(x, y, Qt::black);
    // Each output pixel covers four source columns, two black and two white, so the expected mean
    // is about 128. Aliasing would instead give near-black or near-white stripes.
    const QImage grey = gui::lanczos::resize(stripes, 16, 16);
    EXPECT_NEAR(grey.pixelColor(8, 8).red(), 128, 4);
}

TEST(Lanczos, TransparentPixelsDoNotDarkenAColouredEdge)
{
    // Opaque red beside fully transparent black: the edge pixels must stay pure red, only less opaque.
    QImage source = solid(64, 64, Qt::transparent);
    // Red fills 30 columns, not 32, so the edge falls at source 30 = output 7.5, in the middle of
    // an output pixel, where the colour and transparency mix.
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 30; ++x)
            source.setPixelColor(x, y, QColor(255, 0, 0));
    const QImage out = gui::lanczos::resize(source, 16, 16);
    for (int x = 0; x < 16; ++x) {
        const QColor c = out.pixelColor(x, 8);
        // Red is checked only where alpha exceeds 16, because at lower alpha the colour read back
        // from premultiplied storage is dominated by rounding.
        if (c.alpha() > 16) {
            EXPECT_GE(c.red(), 240) << "x=" << x << " alpha=" << c.alpha();
        }
        // Green and blue must stay at zero at every alpha.
        EXPECT_LE(c.green(), 1);
        EXPECT_LE(c.blue(), 1);
    }
}

TEST(Lanczos, RejectsImpossibleRequests)
{
    // A null image, a zero width, a negative height and a fourth argument of 0 must each be
    // refused with std::invalid_argument rather than produce an image.
    EXPECT_THROW(gui::lanczos::resize(QImage(), 4, 4), std::invalid_argument);
    EXPECT_THROW(gui::lanczos::resize(solid(4, 4, Qt::red), 0, 4), std::invalid_argument);
    EXPECT_THROW(gui::lanczos::resize(solid(4, 4, Qt::red), 4, -1), std::invalid_argument);
    EXPECT_THROW(gui::lanczos::resize(solid(4, 4, Qt::red), 4, 4, 0), std::invalid_argument);
}

TEST(RoundedImage, IsARoundedOutlineOnATransparentCanvas)
{
    const QColor fill(cfg::THEME_BG);
    const QColor line(cfg::THEME_LINE);
    // With a radius of 6 the corner pixels (0,0) and (31,31) fall outside the rounded shape, the
    // middle of the top row is on the outline and the centre is filled.
    const QImage image = gui::theme::draw_rounded_image(QSize(32, 32), 6, fill, line, 1, 4);
    ASSERT_EQ(image.size(), QSize(32, 32));
    EXPECT_LT(image.pixelColor(0, 0).alpha(), 40);           // the corner is cut away
    EXPECT_LT(image.pixelColor(31, 31).alpha(), 40);
    const QColor edge = image.pixelColor(16, 0);              // the top edge is the line
    EXPECT_GE(edge.alpha(), 200);
    EXPECT_LE(colour_distance(edge, line), 12);
    const QColor inside = image.pixelColor(16, 16);           // and inside is the fill
    EXPECT_EQ(inside.alpha(), 255);
    EXPECT_LE(colour_distance(inside, fill), 1);
    // Without an outline colour the fill reaches the edge itself, so the top row is red.
    const QImage filled = gui::theme::draw_rounded_image(QSize(20, 10), 4, Qt::red, std::nullopt, 1, 4);
    EXPECT_LE(colour_distance(filled.pixelColor(10, 0), Qt::red), 1); // no outline: fill to the edge
    // A zero width is refused with an exception instead of an empty image.
    EXPECT_THROW(gui::theme::draw_rounded_image(QSize(0, 8), 2, Qt::red, std::nullopt, 1, 4), std::exception);
}

TEST(Theme, LabelledFramesHaveRoundedCornersFromOneImage)
{
    Sandbox sandbox;
    FakePorts ports({});
    TestWindow w(ports.options());
    EXPECT_TRUE(w.app->rounded_frames());
    // Both frames below share one image: the count stays 1 while two frames draw with it.
    EXPECT_EQ(w.app->theme_image_count(), 1u);
    for (gui::LabelledFrame *frame : {w.view().firmware_frame, w.view().interface_frame}) {
        ASSERT_TRUE(frame->has_border_image());
        const QImage image = frame->grab().toImage();
        const QRect r = frame->frame_rect();
        // The outermost corner pixel is background; the middle of the left edge is the line.
        EXPECT_LE(colour_distance(image.pixelColor(r.topLeft()), QColor(cfg::THEME_BG)), 10);
        EXPECT_LE(colour_distance(image.pixelColor(r.left(), r.center().y()), QColor(cfg::THEME_LINE)), 12);
    }
    // A successful theme writes nothing under the "[thème]" tag in the history.
    EXPECT_TRUE(sandbox.history().filter("[thème]").isEmpty());
}

TEST(Theme, WithoutImageDrawingFramesAreSquareAndNothingIsLogged)
{
    Sandbox sandbox;
    FakePorts ports({});
    gui::FlasherAppOptions options = ports.options();
    // Without an image-drawing function, frames fall back to square corners. This counts as a
    // choice, not a failure, so no history line is written.
    options.image_drawing = nullptr;
    TestWindow w(options);
    EXPECT_FALSE(w.app->rounded_frames());
    EXPECT_EQ(w.app->theme_image_count(), 0u);
    gui::LabelledFrame *frame = w.view().firmware_frame;
    const QImage image = frame->grab().toImage();
    // With square corners the top-left pixel of the frame rectangle is on the line itself, not the
    // background.
    EXPECT_LE(colour_distance(image.pixelColor(frame->frame_rect().topLeft()), QColor(cfg::THEME_LINE)), 12);
    EXPECT_TRUE(sandbox.history().filter("[thème]").isEmpty());
}

TEST(Theme, AFailingImageGivesSquareFramesAndOneHistoryLine)
{
    Sandbox sandbox;
    FakePorts ports({});
    gui::FlasherAppOptions options = ports.options();
    // The drawer throws a ThemeError that wraps a runtime_error. The expected history line below
    // shows the outer message first, then " <- ", then the inner one.
    options.image_drawing = [](QSize, double, const QColor &, const std::optional<QColor> &, int, int) -> QImage {
        try {
            throw std::runtime_error("plus de mémoire");
        } catch (...) {
            std::throw_with_nested(gui::theme::ThemeError("dessin impossible"));
        }
    };
    TestWindow w(options);
    EXPECT_FALSE(w.app->rounded_frames());
    EXPECT_FALSE(w.view().firmware_frame->has_border_image());
    const QImage image = w.view().firmware_frame->grab().toImage();
    EXPECT_LE(colour_distance(image.pixelColor(w.view().firmware_frame->frame_rect().topLeft()),
                              QColor(cfg::THEME_LINE)),
              12);
    EXPECT_THAT(sandbox.history().filter("[thème]"),
                ::testing::ElementsAre("[thème] Coins arrondis des cadres désactivés (erreur non bloquante) : "
                                       "dessin impossible <- plus de mémoire"));
    // The failure is reported only in the history: no message box is shown.
    EXPECT_TRUE(w.dialogs->boxes.empty());

    // An image of the wrong size is refused the same way.
    Sandbox second;
    gui::FlasherAppOptions wrong = ports.options();
    // The drawer returns 8×8 whatever size is asked for. This is rejected like a throw, with
    // exactly one "[thème]" line in the new sandbox's history.
    wrong.image_drawing = [](QSize, double, const QColor &, const std::optional<QColor> &, int, int) {
        return QImage(8, 8, QImage::Format_ARGB32);
    };
    TestWindow w2(wrong);
    EXPECT_FALSE(w2.app->rounded_frames());
    EXPECT_EQ(second.history().filter("[thème]").size(), 1);
}

TEST(Theme, ButtonsTakeTheColoursOfTheirRoleInEachState)
{
    Sandbox sandbox;
    FakePorts ports({});
    TestWindow w(ports.options());
    const auto v = w.view();
    QPushButton *plain = v.browse_btn;
    QPushButton *probe = v.connect_btn;

    struct Case {
        const char *name;
        QPushButton *button;
        const char *role; // set on the probe button; null: the button as built
        std::function<void(QPushButton *)> state;
        QColor face;
    };
    // The pointer goes over the button through the platform, as a real one would; "away" is the logo.
    QWidget *away = v.logo;
    // The pointer is moved onto the logo and events are processed, so a hover left by an earlier
    // case ends before the next state is set.
    auto leave = [away] { QTest::mouseMove(away, QPoint(2, 2)); QApplication::processEvents(); };
    auto normal = [leave](QPushButton *b) { leave(); b->setDown(false); b->setEnabled(true); };
    auto hovered = [](QPushButton *b) {
        b->setDown(false);
        b->setEnabled(true);
        QTest::mouseMove(b, b->rect().center());
        QApplication::processEvents();
    };
    auto pressed = [leave](QPushButton *b) { leave(); b->setEnabled(true); b->setDown(true); };
    auto disabled = [leave](QPushButton *b) { leave(); b->setDown(false); b->setEnabled(false); };
    // The cases run in order on shared buttons. The probe keeps the role set by an earlier
    // "connected" case until "back to plain" clears it.
    const Case cases[] = {
        {"primary", v.flash_btn, nullptr, normal, QColor(cfg::THEME_INDIGO)},
        {"primary hover", v.flash_btn, nullptr, hovered, QColor(cfg::THEME_INDIGO_DARK)},
        {"primary pressed", v.flash_btn, nullptr, pressed, QColor(cfg::THEME_INDIGO_DARK)},
        {"primary disabled", v.flash_btn, nullptr, disabled, QColor("#B9B7E6")},
        {"secondary", v.erase_btn, nullptr, normal, QColor(cfg::THEME_BRONZE)},
        {"secondary hover", v.erase_btn, nullptr, hovered, QColor(cfg::THEME_BRONZE_DARK)},
        {"secondary disabled", v.erase_btn, nullptr, disabled, QColor("#D8C39C")},
        {"plain", plain, nullptr, normal, QColor("#F2F2F4")},
        {"plain hover", plain, nullptr, hovered, QColor("#E6E6EA")},
        {"plain pressed", plain, nullptr, pressed, QColor("#E6E6EA")},
        {"connect, disconnected", probe, nullptr, normal, QColor("#F2F2F4")},
        {"connected", probe, gui::theme::ROLE_CONNECTED, normal, QColor("#4CAF50")},
        {"connected hover", probe, gui::theme::ROLE_CONNECTED, hovered, QColor("#43A047")},
        {"connected disabled", probe, gui::theme::ROLE_CONNECTED, disabled, QColor("#BFE2C0")},
        {"back to plain", probe, "", normal, QColor("#F2F2F4")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A null role leaves the button's current role alone, and an empty string is turned into
        // nullptr to remove the role.
        if (c.role)
            gui::theme::set_role(c.button, *c.role ? c.role : nullptr);
        c.state(c.button);
        EXPECT_LE(colour_distance(face_colour(c.button), c.face), 2)
            << face_colour(c.button).name().toStdString() << " instead of " << c.face.name().toStdString();
    }
    // White text on the coloured roles, also when disabled.
    v.flash_btn->setEnabled(false);
    // Disabled coloured buttons still draw white text on their paler face.
    EXPECT_TRUE(has_text_colour(v.flash_btn, Qt::white));
    v.erase_btn->setEnabled(false);
    EXPECT_TRUE(has_text_colour(v.erase_btn, Qt::white));
}

TEST(Theme, ShownTabIsIndigoTheOtherGrey)
{
    Sandbox sandbox;
    FakePorts ports({});
    TestWindow w(ports.options());
    // Picking index 1 gives the notebook two tabs, so one can be shown and the other hidden.
    pick(w.view().system_combo, 1); // Velmont: two tabs
    QApplication::processEvents();
    QTabBar *bar = w.view().notebook->tabBar();
    ASSERT_EQ(bar->count(), 2);
    const QImage image = bar->grab().toImage();
    const QRect shown = bar->tabRect(0);
    const QRect other = bar->tabRect(1);
    EXPECT_TRUE(has_colour(image, shown, QColor(cfg::THEME_INDIGO), 30));
    EXPECT_FALSE(has_colour(image, other, QColor(cfg::THEME_INDIGO), 30));
    EXPECT_TRUE(has_colour(image, other, QColor(cfg::THEME_MUTED), 30));

    // After switching, the indigo moves to tab 1, so the colour follows the shown tab and not a
    // fixed position.
    w.view().notebook->setCurrentIndex(1);
    QApplication::processEvents();
    const QImage after = bar->grab().toImage();
    EXPECT_TRUE(has_colour(after, bar->tabRect(1), QColor(cfg::THEME_INDIGO), 30));
    EXPECT_FALSE(has_colour(after, bar->tabRect(0), QColor(cfg::THEME_INDIGO), 30));
}

TEST(Theme, ProgressBarFooterAndPasswordEntry)
{
    Sandbox sandbox;
    FakePorts ports({});
    TestWindow w(ports.options());
    const auto v = w.view();

    // At 50 the sample at a quarter of the width lies in the filled part and the one at three
    // quarters in the empty groove.
    v.progress->setValue(50);
    const QImage bar = v.progress->grab().toImage();
    const int mid = bar.height() / 2;
    EXPECT_LE(colour_distance(bar.pixelColor(bar.width() / 4, mid), QColor(cfg::THEME_INDIGO)), 2);
    EXPECT_LE(colour_distance(bar.pixelColor(bar.width() * 3 / 4, mid), QColor("#ECECEF")), 2);

    EXPECT_EQ(v.footer_company->font().pointSize(), 8);
    EXPECT_FALSE(v.footer_company->font().bold());
    EXPECT_EQ(v.footer_company->palette().color(QPalette::WindowText), QColor(cfg::THEME_MUTED));
    EXPECT_EQ(v.footer_link->font().pointSize(), 8);
    EXPECT_TRUE(v.footer_link->font().bold());
    EXPECT_EQ(v.footer_link->palette().color(QPalette::WindowText), QColor(cfg::THEME_INDIGO));
    EXPECT_EQ(v.system_label->palette().color(QPalette::WindowText), QColor(cfg::THEME_MUTED));

    // Parented to the window so it gets the window's styling and is deleted with it.
    // ensurePolished applies the style before the echo text is read: six masking characters for
    // "secret".
    auto *entry = new QLineEdit(w.app.get());
    entry->setEchoMode(QLineEdit::Password);
    entry->setText("secret");
    entry->ensurePolished();
    EXPECT_EQ(entry->displayText(), "******");
}
