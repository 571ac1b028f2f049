// Flash and erase jobs end to end on a virtual ECU: bridge pins wired to the simulated chip.
#include <gtest/gtest.h>

#include <tuple>

#include <QFile>
#include <QTemporaryDir>
#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

#include "file_test_support.h"
#include "flasher_core/errors.h"
#include "flasher_core/flash_worker.h"
#include "flasher_core/report_text.h"
#include "sim/virtual_ecu.h"

// The procedures with the unit's access spelt out, as most cases here want them; the image is flashed as
// given (these tests flash plain patterns, not programs).
namespace fw {
using namespace flasher_core::flash_worker;
using flasher_core::flash_worker::erase_only;
using flasher_core::flash_worker::flash_firmware;

// Wraps the request-based job in the positional form most cases call. Every unit field comes from
// the arguments. image_check is set to accept_any, so the plain patterns written below reach the
// chip instead of being refused for not starting like a program.
FlashResult flash_firmware(const QString &bin_path, const std::string &port, const flasher_core::systems::SystemProfile &profile,
                           const flasher_core::Callbacks &callbacks = {}, bool verify = true,
                           std::optional<flasher_core::bridge_tie::Tie> bridge = std::nullopt,
                           Controller *controller = nullptr, const SessionEnvironment &env = {})
{
    FlashRequest request;
    request.bin_path = bin_path;
    request.unit = {port, profile, controller, bridge, nullptr, env};
    request.verify = verify;
    // Without this, the image check that request_for leaves at its default (see the offset-build
    // test) would refuse pattern images before any port is opened.
    request.image_check = flasher_core::firmware_image::ImageCheck::accept_any;
    // Resolves to the library's two-argument overload brought in by the using-declaration above,
    // so this wrapper does not call itself.
    return flash_firmware(request, callbacks);
}

// The same wrapping for the erase job. There is no image, so only the unit is filled in.
void erase_only(const std::string &port, const flasher_core::systems::SystemProfile &profile,
                const flasher_core::Callbacks &callbacks = {},
                std::optional<flasher_core::bridge_tie::Tie> bridge = std::nullopt, Controller *controller = nullptr,
                const SessionEnvironment &env = {})
{
    EraseRequest request;
    request.unit = {port, profile, controller, bridge, nullptr, env};
    erase_only(request, callbacks);
}
} // namespace fw

namespace {
// What the window's connect button gives: the controller of the bridge tied to the ECU's own port.
flasher_core::bridge_tie::Tie bridge_of(tovan::sim::VirtualEcu &ecu)
{
    // Opens the controller for the bridge that belongs to the simulated ECU's port, using the
    // simulator's options. A test can then pass it to a job as an already-open connection.
    return flasher_core::mcp2221_control::bridge_for_port(ecu.port_name(), ecu.controller_options());
}
} // namespace
namespace sys = flasher_core::systems;
using tovan::sim::Bytes;
using tovan::sim::Stm32ChipModel;
using tovan::sim::VirtualEcu;
using tovan::sim::VirtualEcuOptions;

namespace {

// Flash start address. Every flash_range check and every expected error address below is counted
// from it.
constexpr std::uint32_t BASE = 0x08000000;

// Collects what a job reports through its callbacks, so a test can compare phases, log lines and
// progress once the job has returned.
struct Recorder {
    // Every log line, in order. logged and logged_prefix search it.
    std::vector<std::string> log;
    // Phase labels as report_text renders them, with the manual wait's labels placed between them,
    // so a whole sequence can be compared at once.
    std::vector<std::string> phases;
    // Every progress fraction reported, in order.
    std::vector<double> progress;
    // A second stop releases the pins from the stopping thread, which logs beside the job's own thread.
    std::mutex mutex;

    // Phases and the manual wait's ticks are kept as the command line says them.
    flasher_core::Callbacks callbacks()
    {
        // The three positional handlers are log, progress and phase. Each appends under the mutex.
        flasher_core::Callbacks callbacks{[this](const std::string &l) {
                                              const std::lock_guard lock(mutex);
                                              log.push_back(l);
                                          },
                                          [this](double f) {
                                              const std::lock_guard lock(mutex);
                                              progress.push_back(f);
                                          },
                                          [this](flasher_core::Phase p) {
                                              const std::lock_guard lock(mutex);
                                              phases.push_back(flasher_core::report_text::phase_label(p));
                                          }};
        // Boot-wait ticks are pushed into phases as well, so a manual-boot job shows its waiting
        // labels in sequence with the other phases.
        callbacks.boot_wait = [this](const flasher_core::BootWait &w) {
            const std::lock_guard lock(mutex);
            phases.push_back(flasher_core::report_text::boot_wait_label(w));
        };
        return callbacks;
    }
    // Exact whole-line match. It reads without the mutex, and the tests call it only after the job
    // has returned.
    bool logged(const std::string &line) const { return std::find(log.begin(), log.end(), line) != log.end(); }
    bool logged_prefix(const std::string &prefix) const
    {
        // rfind starting at 0 can only find the prefix at position 0, so this is a starts-with
        // test.
        return std::any_of(log.begin(), log.end(), [&](const auto &l) { return l.rfind(prefix, 0) == 0; });
    }
};

// Fills size bytes from a seeded 32-bit recurrence, keeping bits 16 to 23 of each state. The same
// size and seed always give the same bytes, so a test can call it again to get the expected
// content, and a different seed gives different data.
Bytes pattern(std::size_t size, std::uint32_t seed = 1)
{
    Bytes data(size);
    std::uint32_t x = seed;
    for (auto &b : data) {
        // Unsigned 32-bit arithmetic wraps modulo 2^32, and the recurrence relies on that.
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    return data;
}

// Fixture that owns a temporary directory for the .bin files each test writes. The directory and
// its files are removed along with the fixture.
class FlashWorkerTest : public ::testing::Test {
protected:
    // Writes data under name in the temporary directory and returns the path. Writing the same
    // name twice rewrites the same file, which is how the first test gets the path again for its
    // expected log line.
    QString write_image(const Bytes &data, const QString &name = "firmware.bin")
    {
        return test_files::write_file(dir_.path(), name, data);
    }

    // Options for a simulated F103 medium-density chip. It is the chip used where the legacy erase
    // and read-back verification are expected.
    static VirtualEcuOptions f103()
    {
        VirtualEcuOptions o;
        o.chip.model = Stm32ChipModel::f103_medium_density();
        return o;
    }

    QTemporaryDir dir_;
};

// Checks that the unit has been let go: BOOT0 low and NRST high on the chip, bridge pin 0 at 0 and
// pin 1 at 1, and no serial link left open. The pin observers further down tie pin 0 to BOOT0 and
// pin 1 to NRST.
void expect_released(VirtualEcu &ecu)
{
    EXPECT_TRUE(ecu.boot_pins_inactive()) << "BOOT0 " << ecu.chip().boot0() << " NRST " << ecu.chip().nrst();
    EXPECT_EQ(ecu.bridge().pin_level(0), 0);
    EXPECT_EQ(ecu.bridge().pin_level(1), 1);
    EXPECT_EQ(ecu.open_links(), 0) << "port left open";
}

} // namespace

// A tarsel job given no controller opens its own bridge, flashes, verifies, restarts into the
// application and closes that bridge again. The 70000-byte image needs erase units 0 to 4, and
// they are sent as a single erase command.
TEST_F(FlashWorkerTest, TarselFlashWithTemporaryBridgeWritesVerifiesAndRestarts)
{
    VirtualEcu ecu(sys::get("tarsel"));
    const Bytes image = pattern(70000);
    Recorder rec;
    // std::nullopt for the bridge and nullptr for the controller make the job open and close its
    // own connection.
    const auto result = fw::flash_firmware(write_image(image), ecu.port_name(), sys::get("tarsel"), rec.callbacks(),
                                           true, std::nullopt, nullptr, ecu.environment());
    EXPECT_EQ(result.bytes_written, image.size());
    EXPECT_TRUE(result.verified);
    EXPECT_EQ(result.chip_id, 0x413u);
    EXPECT_EQ(ecu.chip().flash_range(BASE, image.size()), image);
    EXPECT_EQ(ecu.chip().state(), tovan::sim::Stm32SimState::Application);
    expect_released(ecu);
    EXPECT_EQ(ecu.bridge().open_handle_count(), 0) << "temporary bridge released";

    // The complete phase sequence of a verified flash, compared as a whole, so an extra or missing
    // phase fails the test.
    const std::vector<std::string> phases{"Connexion...",         "Lecture des informations du composant...",
                                          "Effacement des secteurs nécessaires...", "Écriture en cours...",
                                          "Vérification...",      "Terminé"};
    EXPECT_EQ(rec.phases, phases);
    // write_image is called again only to get the same path back. It rewrites the file with
    // identical bytes.
    EXPECT_TRUE(rec.logged("Firmware chargé : 70000 octets depuis " + write_image(image).toStdString()));
    EXPECT_TRUE(rec.logged("Identifiant du composant STM32 : 0x0413 (information uniquement)."));
    EXPECT_TRUE(rec.logged("Secteurs/pages de flash à effacer pour ce firmware (70000 octets) : [0, 1, 2, 3, 4] "
                           "(le reste de la mémoire n'est pas touché)."));
    EXPECT_TRUE(rec.logged("Écriture : 70000/70000 octets (100 %)"));
    EXPECT_TRUE(rec.logged("Vérification réussie : le contenu de la flash correspond au fichier .bin."));
    EXPECT_TRUE(rec.logged("Flash terminé avec succès. Le calculateur redémarre sur le nouveau firmware."));
    // One erase command carrying all five units, not one command per unit.
    ASSERT_EQ(ecu.chip().erases().size(), 1u);
    EXPECT_EQ(ecu.chip().erases()[0].units, (std::vector<int>{0, 1, 2, 3, 4}));
}

// With the window's controller passed in, the job borrows that connection. Afterwards only that
// handle is open, the pins are released, and the controller can still drive them.
TEST_F(FlashWorkerTest, TarselFlashReusesTheWindowsConnectionAndLeavesItOpen)
{
    VirtualEcu ecu(sys::get("tarsel"));
    fw::Controller controller(sys::get("tarsel"), bridge_of(ecu), {}, ecu.controller_options());
    const Bytes image = pattern(1000);
    const auto result = fw::flash_firmware(write_image(image), ecu.port_name(), sys::get("tarsel"), {}, true, std::nullopt,
                                           &controller, ecu.environment());
    EXPECT_TRUE(result.verified);
    // The single open handle is the controller's own: the job opened no second one.
    EXPECT_EQ(ecu.bridge().open_handle_count(), 1) << "only the window's own connection";
    expect_released(ecu);
    // The connection still works afterwards.
    EXPECT_NO_THROW(controller.enter_bootloader());
    EXPECT_TRUE(ecu.chip().boot0());
    // Closing the controller releases the pins again, which expect_released checks.
    controller.close();
    expect_released(ecu);
}

// Three faults at different stages each end in a FlashError. Its text starts with a message for
// that stage, and its diagnostic keeps the underlying cause. Whatever the stage, the pins end
// released and no bridge handle stays open.
TEST_F(FlashWorkerTest, EveryFailedTarselFlashReleasesPinsAndClosesThePort)
{
    struct Case {
        const char *name;
        std::function<void(VirtualEcu &)> arrange;
        std::string message_prefix;
    };
    const Case cases[] = {
        {"sync never succeeds",
         [](VirtualEcu &ecu) {
             tovan::sim::Stm32Faults f;
             // Zero received bytes before silence: the chip never answers, so even the first sync
             // fails.
             f.silent_after_rx_bytes = 0;
             ecu.chip().set_faults(f);
         },
         "Impossible de synchroniser avec le bootloader STM32."},
        {"write refused",
         [](VirtualEcu &ecu) {
             tovan::sim::Stm32Faults f;
             f.replace_tx_index = 25; // sync, Get ID (5), Get (13), erase (2), block 1 (3), block 2: address ACK
             // 0x1F sent in place of the address acknowledgement is read as a refusal, as the
             // expected message prefix shows.
             f.replacement = 0x1F;
             ecu.chip().set_faults(f);
         },
         "Le bootloader a refusé la commande"},
        {"line dead mid-transfer",
         [](VirtualEcu &ecu) {
             tovan::sim::Stm32Faults f;
             // The chip goes quiet after 800 received bytes, partway through the block transfers
             // of the 4096-byte image.
             f.silent_after_rx_bytes = 800;
             ecu.chip().set_faults(f);
         },
         "Pas de réponse du bootloader"},
    };
    for (const auto &c : cases) {
        // Names the case in any failure reported inside this iteration.
        SCOPED_TRACE(c.name);
        VirtualEcu ecu(sys::get("tarsel"));
        c.arrange(ecu);
        try {
            fw::flash_firmware(write_image(pattern(4096)), ecu.port_name(), sys::get("tarsel"), {}, true, std::nullopt, nullptr,
                               ecu.environment());
            // Reached only if the job returned, which no case here may do.
            ADD_FAILURE() << "no failure";
        } catch (const fw::FlashError &e) {
            // A starts-with test, because the messages carry details after the prefix.
            EXPECT_EQ(std::string(e.what()).rfind(c.message_prefix, 0), 0u) << e.what();
            // " <- " appears in the diagnostic string only when a cause is chained under the
            // message.
            EXPECT_NE(flasher_core::diagnostic_str(e).find(" <- "), std::string::npos) << "cause kept";
        }
        // Checked after the catch, so it holds for a job that threw.
        expect_released(ecu);
        EXPECT_EQ(ecu.bridge().open_handle_count(), 0);
    }
}

// An erase-only job leaves BOOT0 high, NRST high and the chip awaiting commands, with the
// preloaded bytes erased. A flash started right after it succeeds.
TEST_F(FlashWorkerTest, EraseLeavesBootloaderReadyAndAFlashFollows)
{
    VirtualEcu ecu(sys::get("tarsel"));
    ecu.chip().preload_flash(BASE, pattern(2048));
    Recorder rec;
    fw::erase_only(ecu.port_name(), sys::get("tarsel"), rec.callbacks(), std::nullopt, nullptr, ecu.environment());
    // An erase job reports just two progress points, 0.1 and 1.0.
    EXPECT_EQ(rec.progress, (std::vector<double>{0.1, 1.0}));
    EXPECT_EQ(rec.phases, (std::vector<std::string>{"Connexion...", "Lecture des informations du composant...",
                                                    "Effacement en cours...", "Terminé"}));
    EXPECT_TRUE(rec.logged("Calculateur laissé en mode bootloader (BOOT0 toujours actif, non redémarré) : prêt pour "
                           "un nouveau flash immédiat, sans avoir à remettre BOOT0 manuellement."));
    EXPECT_TRUE(ecu.chip().boot0()) << "BOOT0 stays active";
    EXPECT_TRUE(ecu.chip().nrst()) << "never left in reset";
    EXPECT_EQ(ecu.chip().state(), tovan::sim::Stm32SimState::AwaitingCommand);
    // The 2048 preloaded bytes read back as 0xFF, the erased state.
    EXPECT_EQ(ecu.chip().flash_range(BASE, 2048), Bytes(2048, 0xFF));
    // The port is closed even though the pins are left in bootloader mode.
    EXPECT_EQ(ecu.open_links(), 0);

    const auto result = fw::flash_firmware(write_image(pattern(3000)), ecu.port_name(), sys::get("tarsel"), {}, true,
                                           std::nullopt, nullptr, ecu.environment());
    EXPECT_TRUE(result.verified);
    expect_released(ecu);
}

// On velmont, put in bootloader mode by the boot button, the erase job ends without sending Go, so
// the chip stays in its command loop. The next flash then synchronises at once.
TEST_F(FlashWorkerTest, VelmontEraseKeepsTheBootloaderSynchronisedWithoutGo)
{
    VirtualEcu ecu(sys::get("velmont"));
    // Pressed before the job, so the chip is in its bootloader when the job tries to sync.
    ecu.press_boot_button(1.0);
    Recorder rec;
    fw::erase_only(ecu.port_name(), sys::get("velmont"), rec.callbacks(), std::nullopt, nullptr, ecu.environment());
    EXPECT_TRUE(rec.logged("Calculateur laissé en mode bootloader (commande \"Go\" non envoyée) : prêt pour un "
                           "nouveau flash immédiat."));
    EXPECT_EQ(ecu.chip().state(), tovan::sim::Stm32SimState::AwaitingCommand);
    EXPECT_FALSE(ecu.chip().last_go_address());
    EXPECT_EQ(ecu.bridge().flash_write_count(), 0);

    // The next flash finds the bootloader still synchronised and goes on at once, without the button.
    Recorder flash;
    // Simulated time before the flash. The difference checked below shows that no manual wait took
    // place.
    const double before = ecu.clock().seconds();
    const auto result = fw::flash_firmware(write_image(pattern(4000)), ecu.port_name(), sys::get("velmont"),
                                           flash.callbacks(), true, std::nullopt, nullptr, ecu.environment());
    EXPECT_TRUE(result.verified);
    // "0.0 s" in the log shows the bootloader was found on the first try.
    EXPECT_TRUE(flash.logged("Bootloader détecté après 0.0 s d'attente.")) << "waited instead";
    EXPECT_LT(ecu.clock().seconds() - before, 5.0);
    // Unlike the erase, the flash ends with Go at BASE.
    EXPECT_EQ(ecu.chip().last_go_address(), BASE);
}

// Only the erase units the image reaches are erased. Data preloaded in sector 11 survives, while
// the part of sector 1 beyond the 20000-byte image is cleared along with the rest of that sector.
TEST_F(FlashWorkerTest, TargetedEraseKeepsDataBeyondTheImage)
{
    VirtualEcu ecu(sys::get("solvane"));
    const Bytes eeprom = pattern(512, 7);
    // 0xE0000 lies far past the image's 20000 bytes (0x4E20).
    const std::uint32_t last_sector = BASE + 0x000E0000; // sector 11
    ecu.chip().preload_flash(last_sector, eeprom);
    // 0x4000 is below 0x4E20, so the image reaches into sector 1 and that sector is erased with
    // these 16 bytes.
    ecu.chip().preload_flash(BASE + 0x4000, pattern(16, 9)); // sector 1: inside the image's sectors
    const Bytes image = pattern(20000);
    fw::flash_firmware(write_image(image), ecu.port_name(), sys::get("solvane"), {}, true, std::nullopt, nullptr,
                       ecu.environment());
    EXPECT_EQ(ecu.chip().flash_range(last_sector, eeprom.size()), eeprom);
    EXPECT_EQ(ecu.chip().flash_range(BASE, image.size()), image);
    // Bytes 20000 to 20099 are past the image but still in sector 1, so the erase left them at
    // 0xFF.
    EXPECT_EQ(ecu.chip().flash_range(BASE + 20000, 100), Bytes(100, 0xFF)) << "rest of sector 1 erased";
}

// A bit the chip flips at offset 0x1234 fails verification, and the error names the 256-byte block
// holding it. 0x1234 rounded down to a multiple of 0x100 is 0x1200, hence 0x08001200.
TEST_F(FlashWorkerTest, CorruptedBlockFailsVerificationAtItsAddress)
{
    VirtualEcu ecu(sys::get("tarsel"));
    tovan::sim::Stm32Faults f;
    f.flip_address = BASE + 0x1234;
    f.flip_mask = 0x10;
    ecu.chip().set_faults(f);
    Bytes image = pattern(8192);
    image[0x1234] |= 0x10; // make sure the flip clears a set bit, which flash can do
    try {
        fw::flash_firmware(write_image(image), ecu.port_name(), sys::get("tarsel"), {}, true, std::nullopt, nullptr,
                           ecu.environment());
        FAIL() << "verification passed";
    } catch (const fw::FlashError &e) {
        // The whole message is compared, including the closing note that the unit stays in its
        // bootloader with an incomplete image.
        EXPECT_STREQ(e.what(), "Échec de la vérification à l'adresse 0x08001200 : les données relues ne correspondent "
                               "pas au firmware envoyé. Le calculateur contient un firmware incomplet : il reste en "
                               "mode bootloader et doit être flashé à nouveau.");
    }
    expect_released(ecu);
}

// The legacy erase command 0x43 is used only when the chip refuses the extended command byte 0x44
// itself. A refusal later in that exchange is reported as an error.
TEST_F(FlashWorkerTest, OlderChipFallsBackToLegacyEraseOnlyWhenTheCommandByteIsRefused)
{
    {
        // uart_generic has no bridge, so the test presses the boot button itself.
        VirtualEcu ecu(sys::get("uart_generic"), f103());
        ecu.press_boot_button();
        Recorder rec;
        const Bytes image = pattern(3000);
        const auto result = fw::flash_firmware(write_image(image), ecu.port_name(), sys::get("uart_generic"),
                                               rec.callbacks(), true, std::nullopt, nullptr, ecu.environment());
        EXPECT_TRUE(result.verified);
        EXPECT_TRUE(rec.logged("Ce composant n'accepte pas la commande d'effacement étendue (0x44) — bascule "
                               "automatique sur l'ancienne commande d'effacement (0x43, compatible avec la plupart "
                               "des STM32F1)."));
        ASSERT_EQ(ecu.chip().erases().size(), 1u);
        // On this chip 3000 bytes take units 0 to 2, sent as one legacy erase.
        EXPECT_EQ(ecu.chip().erases()[0].units, (std::vector<int>{0, 1, 2}));
        EXPECT_EQ(ecu.chip().last_go_address(), BASE) << "manual systems restart with Go";
    }
    {
        // Accepts 0x44, then refuses the sector list: a real error, no fallback.
        VirtualEcu ecu(sys::get("tarsel"));
        tovan::sim::Stm32Faults f;
        f.replace_tx_index = 20; // sync, Get ID (5 bytes), Get (13), 0x44 command ACK, then the list's ACK
        // Indexes 0 to 18 hold the 1 + 5 + 13 bytes sent before the erase, so index 20 is the
        // acknowledgement after the sector list. 0x1F there reads as a refusal.
        f.replacement = 0x1F;
        ecu.chip().set_faults(f);
        Recorder rec;
        try {
            fw::flash_firmware(write_image(pattern(3000)), ecu.port_name(), sys::get("tarsel"), rec.callbacks(),
                               true, std::nullopt, nullptr, ecu.environment());
            FAIL();
        } catch (const fw::FlashError &e) {
            EXPECT_STREQ(e.what(), "Le bootloader a refusé la commande (effacement de secteurs). Le calculateur "
                                   "contient un firmware incomplet : il reste en mode bootloader et doit être flashé à "
                                   "nouveau.");
        }
        // No fallback line is logged, because the command byte itself had been accepted.
        EXPECT_FALSE(rec.logged_prefix("Ce composant n'accepte pas"));
        expect_released(ecu);
    }
}

// The size check runs first. 200000 bytes (200000 / 1024 ≈ 195.3, shown as ~195 Ko) exceed the
// detected F103 capacity, so the job fails before any erase. In the second case, an unlisted
// product id skips the size check with a log line and the flash goes on.
TEST_F(FlashWorkerTest, GenericUartSizeCheckAndUnknownChip)
{
    {
        VirtualEcu ecu(sys::get("uart_generic"), f103());
        ecu.press_boot_button();
        ecu.chip().preload_flash(BASE, pattern(64));
        try {
            fw::flash_firmware(write_image(pattern(200000)), ecu.port_name(), sys::get("uart_generic"), {}, true, std::nullopt,
                               nullptr, ecu.environment());
            FAIL();
        } catch (const fw::FlashError &e) {
            EXPECT_EQ(std::string(e.what()).rfind("Le fichier .bin sélectionné (200000 octets, ~195 Ko) dépasse la "
                                                  "capacité flash détectée pour STM32F10xxx Medium-density",
                                                  0),
                      0u)
                << e.what();
        }
        EXPECT_TRUE(ecu.chip().erases().empty()) << "nothing erased";
        EXPECT_EQ(ecu.chip().flash_range(BASE, 64), pattern(64));
        // The untouched application is started again with Go at BASE.
        EXPECT_EQ(ecu.chip().last_go_address(), BASE);
        EXPECT_EQ(ecu.open_links(), 0);
    }
    {
        VirtualEcuOptions o = f103();
        o.chip.model.product_id = 0x123; // no such product: not in our table
        VirtualEcu ecu(sys::get("uart_generic"), o);
        ecu.press_boot_button();
        Recorder rec;
        fw::flash_firmware(write_image(pattern(2500)), ecu.port_name(), sys::get("uart_generic"), rec.callbacks(),
                           false, std::nullopt, nullptr, ecu.environment());
        EXPECT_TRUE(rec.logged("Identifiant du composant (0x0123) non répertorié : impossible de vérifier la taille du "
                               "firmware par rapport à la capacité réelle du composant."));
        ASSERT_EQ(ecu.chip().erases().size(), 1u);
        // The same units 0 to 2 as the F103 in the fallback test, here for 2500 bytes.
        EXPECT_EQ(ecu.chip().erases()[0].units, (std::vector<int>{0, 1, 2}));
        EXPECT_EQ(std::count(rec.phases.begin(), rec.phases.end(), "Vérification..."), 0);
    }
}

// A controller passed to a uart_generic job goes unused: the tarsel bridge it controls receives no
// request. Then a tarsel image of 1048577 bytes, one more than the 1048576-byte page zone, is
// refused before any erase.
TEST_F(FlashWorkerTest, GenericUartIgnoresAPassedControllerAndTarselRefusesOversizedImage)
{
    VirtualEcu tarsel(sys::get("tarsel"));
    fw::Controller controller(sys::get("tarsel"), bridge_of(tarsel), {}, tarsel.controller_options());
    // Drops the requests made while opening the controller, so the empty check below covers only
    // what the flash did.
    tarsel.bridge().clear_requests();

    VirtualEcu generic(sys::get("uart_generic"));
    generic.press_boot_button();
    fw::flash_firmware(write_image(pattern(100)), generic.port_name(), sys::get("uart_generic"), {}, true, std::nullopt,
                       &controller, generic.environment());
    EXPECT_TRUE(tarsel.bridge().requests().empty()) << "no bridge operation";
    EXPECT_EQ(generic.chip().last_go_address(), BASE);

    try {
        fw::flash_firmware(write_image(pattern(1048577)), tarsel.port_name(), sys::get("tarsel"), {}, true, std::nullopt,
                           &controller, tarsel.environment());
        FAIL();
    } catch (const fw::FlashError &e) {
        EXPECT_STREQ(e.what(), "Le fichier .bin (1048577 octets) dépasse la zone de pages connue (1048576 octets).");
    }
    EXPECT_TRUE(tarsel.chip().erases().empty());
    // The refusal comes after the connection is made, and the pins are still released.
    expect_released(tarsel);
}

// On lunar_vale the job waits for the boot button and reports a tick through boot_wait about every
// 2.3 s of simulated time. The ticks reach the phase list but never the log.
TEST_F(FlashWorkerTest, ManualBootWaitsWithTicksAndContinuesAfterTheButton)
{
    VirtualEcu ecu(sys::get("lunar_vale"));
    ecu.press_boot_button(5.0);
    std::vector<double> tick_times;
    Recorder rec;
    auto callbacks = rec.callbacks();
    // Replaces the Recorder's boot-wait handler so it also notes each tick's simulated time.
    callbacks.boot_wait = [&](const flasher_core::BootWait &w) {
        rec.phases.push_back(flasher_core::report_text::boot_wait_label(w));
        tick_times.push_back(ecu.clock().seconds());
    };
    fw::flash_firmware(write_image(pattern(512)), ecu.port_name(), sys::get("lunar_vale"), callbacks, true, std::nullopt,
                       nullptr, ecu.environment());
    ASSERT_GE(rec.phases.size(), 4u);
    EXPECT_EQ(rec.phases[0], "Connexion...");
    EXPECT_EQ(rec.phases[1], "En attente : mets le calculateur en mode bootloader...");
    EXPECT_EQ(rec.phases[2], "En attente du bootloader... (0s / 60s)");
    // The second tick comes at about 2.3 s and is shown as 2s.
    EXPECT_EQ(rec.phases[3], "En attente du bootloader... (2s / 60s)");
    ASSERT_GE(tick_times.size(), 3u);
    for (std::size_t i = 1; i < tick_times.size(); ++i)
        EXPECT_NEAR(tick_times[i] - tick_times[i - 1], 2.3, 0.05);
    EXPECT_TRUE(rec.logged_prefix("Bootloader détecté après "));
    for (const auto &line : rec.log)
        EXPECT_EQ(line.find("En attente du bootloader"), std::string::npos) << "ticks never reach the log";
    EXPECT_TRUE(rec.logged("Identifiant du composant STM32 : 0x0413 (information uniquement)."));
    EXPECT_EQ(ecu.bridge().flash_write_count(), 0);
    EXPECT_EQ(ecu.chip().last_go_address(), BASE);
}

TEST_F(FlashWorkerTest, ManualBootGivesUpAfterItsWindow)
{
    VirtualEcu ecu(sys::get("uart_generic"));
    try {
        // No button press and a 5.0 s window passed to environment: the wait gives up, and the
        // message names the 5 s.
        fw::flash_firmware(write_image(pattern(512)), ecu.port_name(), sys::get("uart_generic"), {}, true, std::nullopt, nullptr,
                           ecu.environment(5.0));
        FAIL();
    } catch (const fw::FlashError &e) {
        EXPECT_EQ(std::string(e.what()).rfind("Impossible de synchroniser avec le bootloader STM32 après 5 s", 0), 0u)
            << e.what();
    }
    EXPECT_EQ(ecu.open_links(), 0);
}

// Progress of a 1000-byte verified flash in four blocks. Writing spans 0 to 0.7 in proportion to
// bytes: 256/1000 × 0.7 = 0.1792, then 0.3584, 0.5376 and 0.7. Verifying spans 0.7 to 1.0: 0.7 +
// 0.3 × 0.256 = 0.7768, then 0.8536, 0.9304 and 1.0. A last 1.0 closes the job.
TEST_F(FlashWorkerTest, ProgressOfAThousandByteImage)
{
    VirtualEcu ecu(sys::get("tarsel"));
    Recorder rec;
    fw::flash_firmware(write_image(pattern(1000)), ecu.port_name(), sys::get("tarsel"), rec.callbacks(), true, std::nullopt,
                       nullptr, ecu.environment());
    const std::vector<double> expected{0.1792, 0.3584, 0.5376, 0.7, 0.7768, 0.8536, 0.9304, 1.0, 1.0};
    // The size is asserted first, so the loop never indexes past the recorded list.
    ASSERT_EQ(rec.progress.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR(rec.progress[i], expected[i], 1e-9) << i;
}

// Transfer counts come per block as running totals: 256, 512, 768 and 1000 of 1000 while writing,
// then the same four while verifying. The verifying counts are absent when verify is false.
TEST_F(FlashWorkerTest, TransfersCountTheirBytesForACallerThatTakesThem)
{
    using flasher_core::TransferStep;
    for (const bool verify : {true, false}) {
        SCOPED_TRACE(verify ? "verified" : "not verified");
        VirtualEcu ecu(sys::get("tarsel"));
        Recorder rec;
        std::vector<std::tuple<TransferStep, std::uint64_t, std::uint64_t>> counts;
        auto callbacks = rec.callbacks();
        // Each count is kept as a tuple, so the whole sequence compares in one check.
        callbacks.transfer = [&](const flasher_core::TransferCount &c) { counts.emplace_back(c.step, c.done, c.total); };
        fw::flash_firmware(write_image(pattern(1000)), ecu.port_name(), sys::get("tarsel"), callbacks, verify, std::nullopt,
                           nullptr, ecu.environment());
        std::vector<std::tuple<TransferStep, std::uint64_t, std::uint64_t>> expected;
        for (const std::uint64_t done : {256u, 512u, 768u, 1000u})
            expected.emplace_back(TransferStep::writing, done, 1000);
        if (verify)
            for (const std::uint64_t done : {256u, 512u, 768u, 1000u})
                expected.emplace_back(TransferStep::verifying, done, 1000);
        EXPECT_EQ(counts, expected);
    }
}

// The manual wait is a single phase, and the counting is carried by BootWait figures instead. They
// start at 0, always carry the 5 s limit, never pass it and never go backwards.
TEST_F(FlashWorkerTest, TheManualWaitIsOnePhaseFollowedByItsFigures)
{
    VirtualEcu ecu(sys::get("uart_generic"));
    Recorder rec;
    std::vector<flasher_core::BootWait> waits;
    auto callbacks = rec.callbacks();
    // Replaces the wait handler so the wait labels stay out of rec.phases, leaving only real
    // phases there.
    callbacks.boot_wait = [&](const flasher_core::BootWait &w) { waits.push_back(w); };
    EXPECT_THROW(fw::flash_firmware(write_image(pattern(512)), ecu.port_name(), sys::get("uart_generic"), callbacks,
                                    true, std::nullopt, nullptr, ecu.environment(5.0)),
                 fw::FlashError);
    EXPECT_EQ(rec.phases, (std::vector<std::string>{"Connexion...", "En attente : mets le calculateur en mode bootloader..."}))
        << "the counting is in the figures";
    ASSERT_GE(waits.size(), 3u);
    EXPECT_EQ(waits.front().elapsed_s, 0.0);
    for (std::size_t i = 0; i < waits.size(); ++i) {
        EXPECT_EQ(waits[i].limit_s, 5.0);
        EXPECT_LE(waits[i].elapsed_s, 5.0) << "never past the limit";
        if (i > 0) {
            EXPECT_GE(waits[i].elapsed_s, waits[i - 1].elapsed_s);
        }
    }
}

TEST_F(FlashWorkerTest, FileProblemsFailBeforeAnythingIsOpened)
{
    VirtualEcu ecu(sys::get("tarsel"));
    // Image problems are found before the port or the bridge is touched. An empty file, a missing
    // path and a directory each throw ImageError of kind firmware_file.
    const struct {
        QString path;
        std::string prefix;
    } cases[] = {
        {write_image({}, "vide.bin"), "Le fichier .bin sélectionné est vide."},
        {dir_.filePath("absent.bin"), "Impossible de lire le fichier firmware : "},
        {dir_.path(), "Impossible de lire le fichier firmware : "},
    };
    for (const auto &c : cases) {
        try {
            fw::flash_firmware(c.path, ecu.port_name(), sys::get("tarsel"), {}, true, std::nullopt, nullptr, ecu.environment());
            ADD_FAILURE();
        } catch (const flasher_core::firmware_image::ImageError &e) {
            EXPECT_EQ(e.kind(), flasher_core::FailureKind::firmware_file);
            EXPECT_EQ(std::string(e.what()).rfind(c.prefix, 0), 0u) << e.what();
        }
    }
    // No bridge request was made and no byte reached the chip's line.
    EXPECT_TRUE(ecu.bridge().requests().empty());
    EXPECT_TRUE(ecu.chip().received_bytes().empty());
}

// A port that cannot be opened and an unplugged bridge are both FlashErrors. With the port missing
// the pins stay released; with the bridge gone nothing reaches the chip.
TEST_F(FlashWorkerTest, MissingPortOrBridgeIsAFlashErrorAndPinsStaySafe)
{
    {
        VirtualEcu ecu(sys::get("solvane"));
        try {
            // A port name the simulated environment does not offer. The message quotes it.
            fw::flash_firmware(write_image(pattern(100)), "COM99", sys::get("solvane"), {}, true, std::nullopt, nullptr,
                               ecu.environment());
            FAIL();
        } catch (const fw::FlashError &e) {
            EXPECT_EQ(std::string(e.what()).rfind("Impossible d'ouvrir le port COM99 : ", 0), 0u) << e.what();
        }
        expect_released(ecu);
    }
    {
        VirtualEcu ecu(sys::get("velmont"));
        ecu.bridge().unplug();
        EXPECT_THROW(fw::flash_firmware(write_image(pattern(100)), ecu.port_name(), sys::get("velmont"), {}, true, std::nullopt,
                                        nullptr, ecu.environment()),
                     fw::FlashError);
        EXPECT_TRUE(ecu.chip().received_bytes().empty());
    }
}

// chunk_firmware cuts a padded image into 256-byte blocks. Its second argument is the file's own
// length, so raw holds only the file's bytes while filled adds the 0xFF padding up to a multiple
// of four. One byte gives raw {AB} and filled {AB FF FF FF}. 257 bytes give a second block at
// offset 256 with one raw byte.
TEST(FlashWorkerBlocks, CuttingAndFilling)
{
    // Copies a span into Bytes so spans can be compared with ==.
    const auto bytes = [](std::span<const std::uint8_t> s) { return Bytes(s.begin(), s.end()); };
    const Bytes one_image = fw::detail::pad_to_multiple_of_4(Bytes{0xAB});
    const auto one = fw::detail::chunk_firmware(one_image, 1);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(bytes(one[0].raw), (Bytes{0xAB}));
    EXPECT_EQ(bytes(one[0].filled), (Bytes{0xAB, 0xFF, 0xFF, 0xFF}));
    const Bytes two_image = fw::detail::pad_to_multiple_of_4(pattern(257));
    const auto two = fw::detail::chunk_firmware(two_image, 257);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[1].offset, 256u);
    EXPECT_EQ(two[1].raw.size(), 1u);
    EXPECT_EQ(bytes(two[1].filled), (Bytes{pattern(257)[256], 0xFF, 0xFF, 0xFF}));
    // A full first block needs no padding, so filled equals raw.
    EXPECT_EQ(bytes(two[0].filled), bytes(two[0].raw));
    EXPECT_EQ(bytes(two[0].raw), Bytes(two_image.begin(), two_image.begin() + 256));

    // is_erased requires every byte to be 0xFF, so a single 0xFE at the end makes it false.
    EXPECT_TRUE(fw::detail::is_erased(Bytes(256, 0xFF)));
    Bytes almost(256, 0xFF);
    almost[255] = 0xFE;
    EXPECT_FALSE(fw::detail::is_erased(almost));
}

// --- faults, interruption and the unit's state afterwards ------------------------------------------------

namespace {

// The closing sentence of every failure that leaves a partly written image. Tests compare whole
// messages against a message + " " + this.
constexpr char INCOMPLETE_NOTE[] =
    "Le calculateur contient un firmware incomplet : il reste en mode bootloader et doit être flashé à nouveau.";

// An image that starts like a program linked for 0x08000000: stack at the top of 128 KB of SRAM, reset
// handler just after a short vector table.
Bytes program_image(std::size_t size, std::uint32_t seed = 1)
{
    // Overwrites the first eight bytes with the two words in little-endian order. Byte i takes
    // bits 8 × (i % 4) of word i / 4, so bytes 4 to 7 of 0x08000101 become 01 01 00 08.
    Bytes image = pattern(size, seed);
    const std::uint32_t words[] = {0x20020000, 0x08000101};
    for (std::size_t i = 0; i < 8; ++i)
        image[i] = static_cast<std::uint8_t>(words[i / 4] >> (8 * (i % 4)));
    return image;
}

bool ends_with(const std::string &text, const std::string &tail)
{
    // The size is checked first, so the comparison never starts before the beginning of text.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Builds a request from the ECU and a system name, leaving image_check at its default. Images
// flashed through it must therefore look like programs for BASE, which is why program_image is
// used with it.
fw::FlashRequest request_for(VirtualEcu &ecu, const QString &path, const std::string &system, bool verify = true)
{
    fw::FlashRequest request;
    request.bin_path = path;
    request.unit.port_device = ecu.port_name();
    request.unit.profile = sys::get(system);
    request.unit.env = ecu.environment();
    request.verify = verify;
    return request;
}

// The chip did not start its application and the bridge holds neither pin.
void expect_left_in_bootloader(VirtualEcu &ecu)
{
    // Neither running the application nor held in reset, so the chip is in its bootloader.
    EXPECT_NE(ecu.chip().state(), tovan::sim::Stm32SimState::Application) << "a partial image must not run";
    EXPECT_NE(ecu.chip().state(), tovan::sim::Stm32SimState::InReset);
    // No Go was ever sent.
    EXPECT_FALSE(ecu.chip().last_go_address());
    expect_released(ecu);
}

} // namespace

// A write that is refused at the last block, or a stray acknowledgement that shifts the exchange,
// ends in a FlashError and never in success, with or without verification. The pins are let go
// without a reset pulse, so the chip stays in its bootloader.
TEST_F(FlashWorkerTest, AWriteThatDidNotCompleteIsNeverASuccess)
{
    // 4 blocks; tx bytes: sync ACK (0), Get ID (1-5), Get (6-18), erase ACKs (19, 20), block 0: 21, 22, 23.
    const std::uint32_t last_block = BASE + 0x300;
    // The 1024-byte image makes blocks at BASE, +0x100, +0x200 and +0x300; the last one is
    // refused.
    struct Case {
        const char *name;
        std::optional<std::size_t> doubled_tx;
        std::string message_start;
    };
    // Index 23 sends block 0's data acknowledgement twice, and the extra 0x79 is found after that
    // write. Index 22 doubles the address acknowledgement, and it is found right after the
    // address.
    const Case cases[] = {
        {"NACK on the last block", std::nullopt, "Le bootloader a refusé la commande (écriture mémoire @0x08000300)."},
        {"a stray ACK, then a NACK on the last block", 23,
         "Réponse inattendue du bootloader après 'écriture mémoire @0x08000000' (0x79) : octet en trop sur la ligne."},
        {"a stray ACK after an address", 22,
         "Réponse inattendue du bootloader après 'écriture mémoire (adresse)' (0x79) : octet en trop sur la ligne."},
    };
    for (const auto &c : cases) {
        for (const bool verify : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (verify ? ", with verification" : ", without verification"));
            VirtualEcu ecu(sys::get("tarsel"));
            tovan::sim::Stm32Faults f;
            f.duplicate_tx_index = c.doubled_tx;
            f.refuse_write_address = last_block;
            ecu.chip().set_faults(f);
            Recorder rec;
            try {
                fw::flash_firmware(write_image(pattern(1024)), ecu.port_name(), sys::get("tarsel"), rec.callbacks(),
                                   verify, std::nullopt, nullptr, ecu.environment());
                ADD_FAILURE() << "reported as a success";
            } catch (const fw::FlashError &e) {
                EXPECT_EQ(std::string(e.what()), c.message_start + " " + INCOMPLETE_NOTE);
            }
            EXPECT_FALSE(rec.logged_prefix("Flash terminé avec succès"));
            EXPECT_FALSE(rec.logged_prefix("Vérification réussie"));
            // The doubled acknowledgement must not later be read as a refusal to read back.
            EXPECT_FALSE(rec.logged_prefix("[vérification] Lecture refusée")) << "no stale NACK taken for protection";
            // The release line states that BOOT0 and RESET were let go without a pulse, which
            // leaves the chip in its bootloader.
            EXPECT_TRUE(rec.logged("Calculateur laissé en mode bootloader, non redémarré (BOOT0 et RESET relâchés "
                                   "sans impulsion) : " + std::string(INCOMPLETE_NOTE)));
            expect_left_in_bootloader(ecu);
        }
    }
}

// A chip that took every erase and write and then refuses the read-back is not known to be protected
// (read-out protection refuses erase and write too): its firmware is unconfirmed, so the flash fails and
// the unit is not started into it, whichever block is refused.
TEST_F(FlashWorkerTest, ARefusedReadBackIsAFailureAndTheChipIsNotStarted)
{
    // Closing note for a failure where the writes were taken but the content could not be
    // confirmed.
    constexpr char UNVERIFIED_NOTE[] =
        "Un firmware non vérifié n'est pas lancé : le calculateur reste en mode bootloader et doit être flashé à "
        "nouveau.";
    // The message used whenever the first block's read-back is refused.
    const std::string first_refused = "Le calculateur a refusé la relecture de sa mémoire flash (adresse 0x08000000) : "
                                      "le firmware est écrit mais n'a pas pu être vérifié.";
    struct Case {
        const char *name;
        std::string system;
        bool read_protected;
        std::optional<std::uint32_t> refused_read;
        std::optional<std::uint32_t> dropped_write;
        std::string message;
    };
    // Each case sets which read is refused, or whether all are. A refusal at BASE + 0x200 comes
    // after two blocks were read back fine, so its message names that block instead.
    const Case cases[] = {
        {"first read-back refused", "tarsel", false, BASE, std::nullopt, first_refused},
        {"a write lost on the way, then the first read-back refused", "tarsel", false, BASE, BASE + 0x100,
         first_refused},
        {"every read refused (the simulator's read protection)", "tarsel", true, std::nullopt, std::nullopt,
         first_refused},
        {"refused after two good blocks", "tarsel", false, BASE + 0x200, std::nullopt,
         "Échec de la vérification à l'adresse 0x08000200 : le calculateur a refusé la relecture de ce bloc après "
         "avoir relu les précédents."},
        {"first read-back refused, no bridge (no Go)", "uart_generic", false, BASE, BASE + 0x100, first_refused},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VirtualEcuOptions o;
        o.chip.read_protected = c.read_protected;
        o.chip.faults.refuse_read_address = c.refused_read;
        o.chip.faults.drop_write_address = c.dropped_write;
        VirtualEcu ecu(sys::get(c.system), o);
        // uart_generic has no bridge, so the test presses the button. The only way left to keep
        // the image from running is to send no Go.
        if (c.system == "uart_generic")
            ecu.press_boot_button();
        const Bytes image = pattern(1024);
        Recorder rec;
        try {
            fw::flash_firmware(write_image(image), ecu.port_name(), sys::get(c.system), rec.callbacks(), true,
                               std::nullopt, nullptr, ecu.environment());
            ADD_FAILURE() << "a flash whose read-back was refused passed";
        } catch (const fw::FlashError &e) {
            EXPECT_EQ(std::string(e.what()), c.message + " " + UNVERIFIED_NOTE);
            // The bootloader's refusal stays in the diagnostic as the cause.
            EXPECT_NE(flasher_core::diagnostic_str(e).find("Le bootloader a refusé la commande"), std::string::npos);
        }
        EXPECT_FALSE(rec.logged_prefix("Flash terminé"));
        EXPECT_FALSE(rec.logged_prefix("Vérification réussie"));
        if (c.system == "tarsel") {
            EXPECT_TRUE(rec.logged("Calculateur laissé en mode bootloader, non redémarré (BOOT0 et RESET relâchés "
                                   "sans impulsion) : " + std::string(UNVERIFIED_NOTE)));
            expect_left_in_bootloader(ecu);
        } else {
            EXPECT_TRUE(rec.logged("Calculateur laissé en mode bootloader (commande \"Go\" non envoyée) : "
                                   + std::string(UNVERIFIED_NOTE)));
            EXPECT_FALSE(ecu.chip().last_go_address());
            EXPECT_NE(ecu.chip().state(), tovan::sim::Stm32SimState::Application);
        }
        // A dropped write leaves its block erased, so the unconfirmed flash really is missing
        // data.
        if (c.dropped_write) {
            EXPECT_EQ(ecu.chip().flash_range(*c.dropped_write, 4), Bytes(4, 0xFF)) << "the lost block is really missing";
        }
    }
    // Without verification the refusal never comes up: written, not verified, restarted as asked.
    VirtualEcuOptions o;
    // The same refused read, but verify is false: no read-back happens, so the job succeeds,
    // unverified, and restarts the chip.
    o.chip.faults.refuse_read_address = BASE;
    VirtualEcu ecu(sys::get("tarsel"), o);
    const auto result = fw::flash_firmware(write_image(pattern(1024)), ecu.port_name(), sys::get("tarsel"), {}, false,
                                           std::nullopt, nullptr, ecu.environment());
    EXPECT_FALSE(result.verified);
    EXPECT_EQ(ecu.chip().state(), tovan::sim::Stm32SimState::Application);
}

TEST_F(FlashWorkerTest, AStopRequestEndsTheJobAtASafePointWithTheUnitReleased)
{
    // Mid-write: the application is gone, so the chip stays in its bootloader.
    {
        VirtualEcu ecu(sys::get("tarsel"));
        auto request = request_for(ecu, write_image(program_image(4096)), "tarsel");
        // A shared stop token, which the test sets from inside the progress callback.
        request.unit.stop = std::make_shared<flasher_core::JobStop>();
        Recorder rec;
        auto callbacks = rec.callbacks();
        // Requests the stop once the fraction passes 0.2. Each 256-byte block of the 4096-byte
        // image adds 256/4096 × 0.7 = 0.04375, so the fifth report, 0.21875, is the first above
        // 0.2.
        callbacks.progress = [&](double f) {
            rec.progress.push_back(f);
            if (f > 0.2)
                request.unit.stop->request();
        };
        EXPECT_THROW(fw::flash_firmware(request, callbacks), fw::FlashInterrupted);
        EXPECT_TRUE(rec.logged("Opération interrompue à la demande de l'utilisateur pendant l'écriture."));
        // Fewer than six reports: the stop took effect before a sixth block was written.
        EXPECT_LT(rec.progress.size(), 6u) << "stopped at the next block";
        expect_left_in_bootloader(ecu);
    }
    // During the RESET pulse that enters the bootloader: the pulse completes, nothing is erased, and the
    // application, still whole, is restarted.
    {
        VirtualEcu ecu(sys::get("solvane"));
        auto request = request_for(ecu, write_image(program_image(4096)), "solvane");
        request.unit.stop = std::make_shared<flasher_core::JobStop>();
        const Bytes before = ecu.chip().flash_range(BASE, 64);
        // Drives the chip from bridge pin changes: pin 1 sets NRST and pin 0 sets BOOT0, an unset
        // level counting as NRST high and BOOT0 low. The chip is first advanced to the current
        // simulated time, so each change lands at the right moment.
        ecu.bridge().set_pin_observer([&, stop = request.unit.stop](const tovan::sim::PinEvent &event) {
            ecu.chip().advance_to(ecu.clock().now());
            if (event.pin == 1) {
                ecu.chip().set_nrst(event.level.value_or(1) == 1);
                // The stop is requested as RESET goes low, inside the pulse that enters the
                // bootloader.
                if (event.level == 0)
                    stop->request();
            }
            if (event.pin == 0)
                ecu.chip().set_boot0(event.level.value_or(0) == 1);
        });
        EXPECT_THROW(fw::flash_firmware(request), fw::FlashInterrupted);
        // The stop was honoured before the erase, so the old application is intact and runs again.
        EXPECT_TRUE(ecu.chip().erases().empty());
        EXPECT_EQ(ecu.chip().flash_range(BASE, 64), before);
        EXPECT_EQ(ecu.chip().state(), tovan::sim::Stm32SimState::Application);
        expect_released(ecu);
    }
}

// A second stop from another thread releases the unit at once, but it waits while a RESET pulse
// holds the bridge. In the pin trace, RESET goes low and then straight back high.
TEST_F(FlashWorkerTest, ASecondStopReleasesThePinsAtOnceButNeverInsideAResetPulse)
{
    VirtualEcu ecu(sys::get("tarsel"));
    auto stop = std::make_shared<flasher_core::JobStop>();
    auto request = request_for(ecu, write_image(program_image(1024)), "tarsel");
    request.unit.stop = stop;
    // Started only once, on the first RESET-low event. joinable() records that it has been
    // started.
    std::thread releaser;
    // Written by the releaser thread and read here only after join.
    std::atomic<bool> released{false};
    ecu.bridge().set_pin_observer([&](const tovan::sim::PinEvent &event) {
        ecu.chip().advance_to(ecu.clock().now());
        if (event.pin == 0)
            ecu.chip().set_boot0(event.level.value_or(0) == 1);
        if (event.pin == 1) {
            ecu.chip().set_nrst(event.level.value_or(1) == 1);
            // From another thread, as a second Ctrl-C does, while the entry pulse holds RESET low.
            if (event.level == 0 && !releaser.joinable()) {
                // release_unit_now returns released when it freed the pins.
                releaser = std::thread(
                    [&] { released = stop->release_unit_now() == flasher_core::UnitRelease::released; });
                // Let it reach the bridge's lock, which the pulse holds.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
    });
    Recorder rec;
    try {
        // The job may end by returning or by throwing. Only the pin trace is checked.
        fw::flash_firmware(request, rec.callbacks());
    } catch (const std::exception &) {
        // the job may end either way: the pins are what matters
    }
    // Joined before released is read, so the releaser's write is complete.
    releaser.join();
    EXPECT_TRUE(released);
    // In the trace, RESET goes low and comes back high before anything else happens to BOOT0.
    const auto trace = ecu.bridge().pin_trace();
    // The first RESET-low event in the trace.
    const auto low = std::find_if(trace.begin(), trace.end(), [](const auto &e) { return e.pin == 1 && e.level == 0; });
    ASSERT_NE(low, trace.end());
    const auto next = std::next(low);
    ASSERT_NE(next, trace.end());
    EXPECT_EQ(next->pin, 1);
    // The very next event is RESET going high on pin 1, so the release did not slip inside the
    // pulse.
    EXPECT_EQ(next->level, 1) << "the release waited for the end of the pulse";
    expect_released(ecu);
}

// A cut serial cable is reported as a lost link, with the phase and the block address, ending with
// the incomplete-image note. The OS error text appears only in the diagnostic.
TEST_F(FlashWorkerTest, ALostSerialLinkSaysSoWithThePhaseAndTheAddress)
{
    VirtualEcu ecu(sys::get("tarsel"));
    ecu.pull_serial_cable_after(2 + 4 * 264); // sync, Get ID, erase, then a few blocks
    try {
        fw::flash_firmware(write_image(pattern(4096)), ecu.port_name(), sys::get("tarsel"), {}, true, std::nullopt, nullptr,
                           ecu.environment());
        FAIL();
    } catch (const fw::FlashError &e) {
        const std::string message = e.what();
        // Matched only up to 0x080003, so any block from 0x08000300 to 0x080003FF satisfies it.
        EXPECT_EQ(message.rfind("La liaison avec le calculateur a été perdue pendant l'écriture à l'adresse 0x080003",
                                0),
                  0u)
            << message;
        EXPECT_TRUE(ends_with(message, INCOMPLETE_NOTE)) << message;
        // The OS text is absent from the user message, while the next check finds it in the
        // diagnostic.
        EXPECT_EQ(message.find("Input/output error"), std::string::npos) << "the OS text stays in the history";
        EXPECT_NE(flasher_core::diagnostic_str(e).find("Input/output error"), std::string::npos);
    }
    EXPECT_NE(ecu.chip().state(), tovan::sim::Stm32SimState::Application);
    expect_released(ecu);
}

// A bridge fault while entering the bootloader is a FlashError with its cause kept, and nothing is
// erased. A bridge fault during the restart after a verified flash still returns success, with
// restart_failure set and a log line telling the user to cycle the power.
TEST_F(FlashWorkerTest, BridgeFailuresAreTheFlashsOwnErrorsAndAFailedRestartIsToldNotHidden)
{
    // The bridge refuses a pin change while entering the bootloader.
    {
        VirtualEcu ecu(sys::get("tarsel"));
        fw::Controller controller(sys::get("tarsel"), bridge_of(ecu), {}, ecu.controller_options());
        // Makes the bridge answer its first 0x50 request with a failure status. 0x50 is the
        // request code the dry run below counts as pin changes.
        ecu.bridge().inject({tovan::sim::FaultKind::status, 0x50, 0x01});
        try {
            fw::flash_firmware(write_image(pattern(512)), ecu.port_name(), sys::get("tarsel"), {}, true, std::nullopt,
                               &controller, ecu.environment());
            FAIL();
        } catch (const fw::FlashError &e) {
            EXPECT_NE(flasher_core::diagnostic_str(e).find(" <- "), std::string::npos) << "cause kept";
        }
        EXPECT_TRUE(ecu.chip().erases().empty());
        controller.close();
    }
    // The restart after a good flash fails: still a success, with what to do.
    {
        // A fault-free dry run of the same flash counts the 0x50 requests, so the fault below can
        // be placed by index.
        std::size_t pin_changes = 0;
        {
            VirtualEcu dry(sys::get("tarsel"));
            fw::flash_firmware(write_image(pattern(512)), dry.port_name(), sys::get("tarsel"), {}, true, std::nullopt, nullptr,
                               dry.environment());
            pin_changes = dry.bridge().request_count(0x50);
        }
        VirtualEcu ecu(sys::get("tarsel"));
        tovan::sim::Fault fault{tovan::sim::FaultKind::status, 0x50, 0x01};
        // The first skip requests pass, so the fault hits the request at index count − 2, the
        // second-last. The last one is the final release.
        fault.skip = static_cast<int>(pin_changes) - 2; // the restart's RESET pulse
        ecu.bridge().inject(fault);
        Recorder rec;
        const Bytes image = pattern(512);
        const auto result = fw::flash_firmware(write_image(image), ecu.port_name(), sys::get("tarsel"),
                                               rec.callbacks(), true, std::nullopt, nullptr, ecu.environment());
        EXPECT_TRUE(result.verified);
        ASSERT_TRUE(result.restart_failure);
        EXPECT_EQ(*result.restart_failure, "Le calculateur n'a pas redémarré : coupe puis remets son alimentation "
                                           "pour lancer le nouveau firmware.");
        EXPECT_TRUE(rec.logged("Flash terminé avec succès, mais le calculateur n'a pas redémarré : coupe puis remets "
                               "son alimentation pour lancer le nouveau firmware."));
        // The plain success line is not logged when the restart failed.
        EXPECT_FALSE(rec.logged("Flash terminé avec succès. Le calculateur redémarre sur le nouveau firmware."));
        EXPECT_EQ(ecu.chip().flash_range(BASE, image.size()), image);
        expect_released(ecu);
    }
}

// A bridge that stops answering pin commands keeps its pins where they were (USB still powers it): the
// job says only what the bridge confirmed, and how to free a unit that may be held in reset.
TEST_F(FlashWorkerTest, ABridgeThatStopsAnsweringIsNotSaidToHaveReleasedThePins)
{
    // Advice text appended whenever the bridge could not confirm that it let go of the pins.
    const std::string advice = flasher_core::mcp2221_control::RELEASE_UNCONFIRMED_ADVICE;
    std::size_t pin_commands = 0; // in a whole flash: entry pulse, restart pulse, final release
    {
        VirtualEcu dry(sys::get("tarsel"));
        fw::flash_firmware(write_image(pattern(512)), dry.port_name(), sys::get("tarsel"), {}, true, std::nullopt,
                           nullptr, dry.environment());
        pin_commands = dry.bridge().request_count(0x50);
    }
    // The first pin_command 0x50 requests pass, and the one after them hangs.
    const auto hang_at = [](VirtualEcu &ecu, int pin_command) {
        tovan::sim::Fault hang{tovan::sim::FaultKind::hang, 0x50};
        hang.skip = pin_command;
        ecu.bridge().inject(hang);
    };
    // Any log line containing "relâchés" would claim that the pins were released.
    const auto claims_release = [](const Recorder &rec) {
        return std::any_of(rec.log.begin(), rec.log.end(),
                           [](const auto &line) { return line.find("relâchés") != std::string::npos; });
    };
    // While the restart pulse holds RESET low: the flash stands, the unit is held in reset.
    {
        VirtualEcu ecu(sys::get("tarsel"));
        // Index count − 2 is the restart pulse's request, as in the restart-failure test above.
        hang_at(ecu, static_cast<int>(pin_commands) - 2);
        Recorder rec;
        const Bytes image = pattern(512);
        const auto result = fw::flash_firmware(write_image(image), ecu.port_name(), sys::get("tarsel"),
                                               rec.callbacks(), true, std::nullopt, nullptr, ecu.environment());
        EXPECT_TRUE(result.verified);
        ASSERT_TRUE(result.restart_failure);
        EXPECT_EQ(*result.restart_failure, "Le calculateur n'a pas redémarré. " + advice);
        EXPECT_TRUE(rec.logged("Le redémarrage du calculateur a échoué (Échec de communication avec le calculateur.). "
                               + advice));
        EXPECT_FALSE(claims_release(rec));
        // The hung bridge still holds RESET low.
        EXPECT_FALSE(ecu.chip().nrst()) << "the dead bridge still holds RESET low";
        // What the advice says: unplugged, the bridge lets go and the unit starts its new firmware.
        ecu.bridge().unplug();
        // Unplugged, the bridge frees both pins. Once the chip catches up with the clock, it
        // leaves reset with BOOT0 low and runs the new image.
        EXPECT_TRUE(ecu.boot_pins_inactive());
        ecu.chip().advance_to(ecu.clock().now());
        EXPECT_EQ(ecu.chip().state(), tovan::sim::Stm32SimState::Application);
        EXPECT_EQ(ecu.chip().flash_range(BASE, image.size()), image);
    }
    // A flash that failed mid-write, then the bridge dead at the exit: the unit is incomplete, and not
    // said to be in its bootloader.
    {
        VirtualEcuOptions o;
        o.chip.faults.refuse_write_address = BASE + 0x100;
        VirtualEcu ecu(sys::get("tarsel"), o);
        hang_at(ecu, 3); // the exit's first pin command, after the three of the entry pulse
        Recorder rec;
        try {
            fw::flash_firmware(write_image(pattern(1024)), ecu.port_name(), sys::get("tarsel"), rec.callbacks(), true,
                               std::nullopt, nullptr, ecu.environment());
            ADD_FAILURE() << "a refused write passed";
        } catch (const fw::FlashError &e) {
            const std::string note = "Le calculateur contient un firmware incomplet et doit être flashé à nouveau. " + advice;
            const std::string what = e.what();
            // Compares the tail of the message. std::min keeps substr valid even for a message
            // shorter than the note.
            EXPECT_EQ(what.substr(what.size() - std::min(what.size(), note.size())), note) << what;
        }
        EXPECT_TRUE(rec.logged("Calculateur non redémarré. Le calculateur contient un firmware incomplet et doit être "
                               "flashé à nouveau. "
                               + advice));
        EXPECT_FALSE(claims_release(rec));
        // BOOT0 is still high: the hung bridge never carried out the release.
        EXPECT_TRUE(ecu.chip().boot0()) << "BOOT0 still high: the bridge never took the release";
        EXPECT_FALSE(ecu.chip().last_go_address());
    }
}

// For an unlisted product id, the erase line says the chip's geometry is unknown and that erasing
// may reach past the image. The result carries that warning as erase_warning.
TEST_F(FlashWorkerTest, AnUnknownChipGetsAnHonestEraseLine)
{
    VirtualEcuOptions o = f103();
    o.chip.model.product_id = 0x0999;
    VirtualEcu ecu(sys::get("uart_generic"), o);
    ecu.press_boot_button();
    Recorder rec;
    const auto result = fw::flash_firmware(write_image(pattern(2500)), ecu.port_name(), sys::get("uart_generic"),
                                           rec.callbacks(), true, std::nullopt, nullptr, ecu.environment());
    EXPECT_TRUE(rec.logged("Secteurs/pages de flash à effacer pour ce firmware (2500 octets) : [0, 1, 2] (géométrie "
                           "du composant inconnue : l'effacement peut toucher la mémoire au-delà du firmware)."));
    EXPECT_FALSE(rec.logged_prefix("Secteurs/pages de flash à effacer pour ce firmware (2500 octets) : [0, 1, 2] (le "
                                   "reste"));
    // The warning is also returned to the caller, not only logged.
    ASSERT_TRUE(result.erase_warning);
    EXPECT_NE(result.erase_warning->find("au-delà du firmware"), std::string::npos);
}

// A file over the size limit, a named pipe and a device file are each refused as image errors
// before anything is opened.
TEST_F(FlashWorkerTest, FilesThatAreNotRegularOrTooLargeAreRefusedAtOnce)
{
    VirtualEcu ecu(sys::get("tarsel"));
    std::vector<std::pair<QString, std::string>> cases;
    const QString big = dir_.filePath("enorme.bin");
    {
        QFile f(big);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(static_cast<qint64>(flasher_core::firmware_image::max_image_bytes()) + 1)); // sparse: costs no disk
    }
    // One byte over max_image_bytes. The message quotes that byte count.
    cases.push_back({big, "Le fichier .bin sélectionné (" + std::to_string(flasher_core::firmware_image::max_image_bytes() + 1) + " octets)"});
#ifdef Q_OS_UNIX
    const QString fifo = dir_.filePath("tube.bin");
    // mkfifo returns 0 on success. The pipe is a path that exists but is not a regular file.
    ASSERT_EQ(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
    cases.push_back({fifo, "Impossible de lire le fichier firmware : "});
    // /dev/zero is a device file, and the message says it is not an ordinary file.
    cases.push_back({"/dev/zero", "Impossible de lire le fichier firmware : /dev/zero n'est pas un fichier ordinaire."});
#endif
    for (const auto &[path, prefix] : cases) {
        SCOPED_TRACE(path.toStdString());
        try {
            fw::flash_firmware(path, ecu.port_name(), sys::get("tarsel"), {}, true, std::nullopt, nullptr, ecu.environment());
            ADD_FAILURE();
        } catch (const flasher_core::firmware_image::ImageError &e) {
            EXPECT_EQ(e.kind(), flasher_core::FailureKind::firmware_file);
            EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
        }
    }
    EXPECT_TRUE(ecu.bridge().requests().empty());
    EXPECT_TRUE(ecu.chip().received_bytes().empty());
}

// An image whose reset vector points away from BASE is refused with ImageRefused before any
// request is sent. The same request with accept_any flashes it unchanged.
TEST_F(FlashWorkerTest, AnImageForAnotherAddressIsRefusedBeforeAnythingIsErased)
{
    VirtualEcu ecu(sys::get("tarsel"));
    ecu.chip().preload_flash(BASE, pattern(64, 3));
    Bytes offset_build = program_image(4096);
    offset_build[5] = 0x41; // reset handler at 0x08004101: linked behind a bootloader
    Recorder rec;
    auto request = request_for(ecu, write_image(offset_build), "tarsel");
    EXPECT_THROW(fw::flash_firmware(request, rec.callbacks()), flasher_core::firmware_image::ImageRefused);
    EXPECT_TRUE(rec.logged_prefix("Le fichier .bin ne ressemble pas à un programme STM32 prévu pour l'adresse "
                                  "0x08000000 : le vecteur de reset (0x08004101)"));
    EXPECT_TRUE(ecu.bridge().requests().empty());
    EXPECT_TRUE(ecu.chip().received_bytes().empty());
    EXPECT_EQ(ecu.chip().flash_range(BASE, 64), pattern(64, 3));

    // accept_any lets the same file through, and it is written byte for byte.
    request.image_check = flasher_core::firmware_image::ImageCheck::accept_any;
    EXPECT_NO_THROW(fw::flash_firmware(request));
    EXPECT_EQ(ecu.chip().flash_range(BASE, offset_build.size()), offset_build);
}

// --- verification by the chip's CRC, and erased blocks ----------------------------------------------------

namespace {

// Command codes as the simulator records them; accepted() counts them.
constexpr std::uint8_t CMD_READ = 0x11;
constexpr std::uint8_t CMD_WRITE = 0x31;
constexpr std::uint8_t CMD_CHECKSUM = 0xA1;

// An STM32G474, whose bootloader lists Get Checksum.
VirtualEcuOptions g474()
{
    VirtualEcuOptions o;
    o.chip.model = Stm32ChipModel::g474();
    return o;
}

// Counts the chip's recorded commands with this code that it accepted. Refused ones are not
// counted.
std::size_t accepted(VirtualEcu &ecu, std::uint8_t code)
{
    const auto commands = ecu.chip().commands();
    return static_cast<std::size_t>(std::count_if(commands.begin(), commands.end(), [&](const auto &c) {
        return c.code == code && c.accepted;
    }));
}

// A program followed by blank flash, as a linker pads an image to a fixed size: blocks 4 to 7 and the
// tail are all 0xFF.
Bytes padded_image()
{
    // Four blocks of program bytes; the resize then fills blocks 4 to 7 (up to 2048 bytes) with
    // 0xFF.
    Bytes image = pattern(4 * 256);
    image.resize(8 * 256, 0xFF);
    const Bytes tail = pattern(300, 3);
    // 300 more bytes: all of block 8 and the first 44 bytes of block 9.
    image.insert(image.end(), tail.begin(), tail.end());
    // Adds 519 bytes of 0xFF, for 2867 bytes in all. That is 12 blocks, of which 4 to 7, 10 and
    // the 51-byte block 11 are blank.
    image.resize(image.size() + 2 * 256 + 7, 0xFF);
    return image;
}

} // namespace

// The G474 lists Get Checksum, so verification asks the chip for a CRC of each 64 KiB range
// instead of reading blocks back. Before the erase, one checksum per whole 2 KiB page compares the
// chip's content with the image.
TEST_F(FlashWorkerTest, AChipThatListsGetChecksumIsVerifiedByItsCrcWithoutReadingBack)
{
    VirtualEcu ecu(sys::get("uart_generic"), g474());
    ecu.press_boot_button();
    const Bytes image = pattern(150001); // three 64 KiB ranges, the last one ending on fill bytes
    Recorder rec;
    const auto result = fw::flash_firmware(write_image(image), ecu.port_name(), sys::get("uart_generic"),
                                           rec.callbacks(), true, std::nullopt, nullptr, ecu.environment());
    EXPECT_TRUE(result.verified);
    EXPECT_EQ(ecu.chip().flash_range(BASE, image.size()), image);
    // One per whole page the image covers (73 of 2 KiB, compared before the erase), then three ranges.
    EXPECT_EQ(accepted(ecu, CMD_CHECKSUM), 73u + 3u);
    // The 76 accepted checksums are 73 whole pages (150001 / 2048 ≈ 73.2) plus three ranges (65536
    // + 65536 + 18929 bytes).
    EXPECT_EQ(accepted(ecu, CMD_READ), 0u) << "nothing read back";
    EXPECT_TRUE(rec.logged("Vérification du contenu écrit (somme de contrôle calculée par le composant)..."));
    EXPECT_FALSE(rec.logged("Vérification du contenu écrit..."));
    EXPECT_TRUE(rec.logged("Vérification réussie : le contenu de la flash correspond au fichier .bin."));
    EXPECT_DOUBLE_EQ(rec.progress.back(), 1.0);
}

// A bit flipped at offset 0x12345 fails the checksum verification. The error names the 256-byte
// block holding it: 0x12345 rounded down to a multiple of 0x100 is 0x12300.
TEST_F(FlashWorkerTest, AChecksumMismatchFailsAtTheBlockThatDiffers)
{
    VirtualEcu ecu(sys::get("uart_generic"), g474());
    ecu.press_boot_button();
    tovan::sim::Stm32Faults f;
    f.flip_address = BASE + 0x12345;
    f.flip_mask = 0x04;
    ecu.chip().set_faults(f);
    Bytes image = pattern(100000);
    image[0x12345] |= 0x04;
    try {
        fw::flash_firmware(write_image(image), ecu.port_name(), sys::get("uart_generic"), {}, true, std::nullopt, nullptr,
                           ecu.environment());
        FAIL() << "a flipped bit passed the checksum";
    } catch (const fw::FlashError &e) {
        // The same wording and closing note as a failure found by reading back.
        EXPECT_EQ(std::string(e.what()), "Échec de la vérification à l'adresse 0x08012300 : les données relues ne "
                                         "correspondent pas au firmware envoyé. "
                                             + std::string(INCOMPLETE_NOTE));
    }
    EXPECT_GE(accepted(ecu, CMD_CHECKSUM), 2u);
    // No bridge here: the partial image is kept from running by sending no Go.
    EXPECT_FALSE(ecu.chip().last_go_address());
    EXPECT_NE(ecu.chip().state(), tovan::sim::Stm32SimState::Application);
    EXPECT_EQ(ecu.open_links(), 0);
}

// When the chip refuses a range's checksum, at BASE or at the second range, verification falls
// back to reading back, and every block is read: (70000 + 255) / 256 = 274 reads.
TEST_F(FlashWorkerTest, ARefusedChecksumFallsBackToReadingBack)
{
    for (const std::uint32_t refused : {BASE, BASE + 0x10000}) {
        SCOPED_TRACE(refused);
        VirtualEcu ecu(sys::get("uart_generic"), g474());
        ecu.press_boot_button();
        tovan::sim::Stm32Faults f;
        f.refuse_checksum_address = refused;
        ecu.chip().set_faults(f);
        const Bytes image = pattern(70000);
        Recorder rec;
        const auto result = fw::flash_firmware(write_image(image), ecu.port_name(), sys::get("uart_generic"),
                                               rec.callbacks(), true, std::nullopt, nullptr, ecu.environment());
        EXPECT_TRUE(result.verified);
        char address[16];
        // Formats the refused address as eight hex digits to match the log line.
        std::snprintf(address, sizeof address, "%08X", refused);
        EXPECT_TRUE(rec.logged("[vérification] Somme de contrôle refusée par le bootloader à l'adresse 0x"
                               + std::string(address)
                               + " (Le bootloader a refusé la commande (somme de contrôle (adresse)).) — "
                                 "vérification par relecture de la mémoire."));
        EXPECT_TRUE(rec.logged("Vérification du contenu écrit..."));
        EXPECT_EQ(accepted(ecu, CMD_READ), (image.size() + 255) / 256) << "every block read back";
    }
    // A chip that refuses both, the checksum at its command byte and then the first read, leaves the
    // firmware unconfirmed: a failure, and no Go.
    VirtualEcuOptions o = g474();
    // Read protection refuses the checksum command itself and then the read, so the content stays
    // unconfirmed and no Go is sent.
    o.chip.read_protected = true;
    VirtualEcu ecu(sys::get("uart_generic"), o);
    ecu.press_boot_button();
    EXPECT_THROW(fw::flash_firmware(write_image(pattern(3000)), ecu.port_name(), sys::get("uart_generic"), {}, true,
                                    std::nullopt, nullptr, ecu.environment()),
                 fw::FlashError);
    EXPECT_FALSE(ecu.chip().last_go_address());
}

// Whether a range's checksum is refused, wrong, garbled or never answered, reading back decides. A
// matching flash passes, and a bit flipped at 0x22345 fails at its block, 0x22300.
TEST_F(FlashWorkerTest, AChecksumTheChipRefusesGarblesOrKeepsToItselfLeavesTheVerdictToTheReadBack)
{
    const std::uint32_t range = BASE + 0x20000; // the third of the image's three 64 KiB ranges
    const std::string tail = " — vérification par relecture de la mémoire.";
    struct Case {
        const char *name;
        std::function<void(tovan::sim::Stm32Faults &)> fault;
        std::string announce; // the log line, or its start, that hands the verification to the read-back
    };
    const std::vector<Case> cases = {
        {"refused (NACK)", [&](auto &f) { f.refuse_checksum_address = range; },
         "[vérification] Somme de contrôle refusée par le bootloader à l'adresse 0x08020000 (Le bootloader a refusé "
         "la commande (somme de contrôle (adresse)).)" + tail},
        {"wrong CRC bytes", [&](auto &f) { f.wrong_checksum_address = range; },
         "[vérification] La somme de contrôle du composant à l'adresse 0x08020000 ne correspond pas au firmware, mais "
         "la relecture de cette zone y correspond : somme de contrôle du composant non fiable" + tail},
        {"bad XOR", [&](auto &f) { f.bad_xor_checksum_address = range; },
         "[vérification] Somme de contrôle inutilisable à l'adresse 0x08020000 (Réponse inattendue du bootloader "
         "pendant 'somme de contrôle @0x08020000' : somme de contrôle reçue altérée.)" + tail},
        {"silent", [&](auto &f) { f.silent_checksum_address = range; },
         "[vérification] Somme de contrôle inutilisable à l'adresse 0x08020000 (Pas de réponse du bootloader (somme "
         "de contrôle @0x08020000)."},
    };
    // 150001 bytes make three 64 KiB ranges, the third starting at 0x20000.
    const Bytes image = pattern(150001);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The flash holds the image: the read-back says so, whatever the chip's CRC said.
            VirtualEcu ecu(sys::get("uart_generic"), g474());
            ecu.press_boot_button();
            tovan::sim::Stm32Faults f;
            c.fault(f);
            ecu.chip().set_faults(f);
            Recorder rec;
            const auto result = fw::flash_firmware(write_image(image), ecu.port_name(), sys::get("uart_generic"),
                                                   rec.callbacks(), true, std::nullopt, nullptr, ecu.environment());
            EXPECT_TRUE(result.verified);
            EXPECT_TRUE(rec.logged_prefix(c.announce));
            EXPECT_TRUE(rec.logged("Vérification du contenu écrit..."));
            EXPECT_TRUE(rec.logged("Vérification réussie : le contenu de la flash correspond au fichier .bin."));
            // At least one read per block. The count is a lower bound, so reads beyond that do not
            // fail the check.
            EXPECT_GE(accepted(ecu, CMD_READ), (image.size() + 255) / 256) << "every block read back";
        }
        {
            // The flash differs in that range: the read-back finds the block.
            VirtualEcu ecu(sys::get("uart_generic"), g474());
            ecu.press_boot_button();
            tovan::sim::Stm32Faults f;
            c.fault(f);
            f.flip_address = BASE + 0x22345;
            f.flip_mask = 0x04;
            ecu.chip().set_faults(f);
            Bytes differing = image;
            differing[0x22345] |= 0x04;
            Recorder rec;
            try {
                fw::flash_firmware(write_image(differing), ecu.port_name(), sys::get("uart_generic"), rec.callbacks(),
                                   true, std::nullopt, nullptr, ecu.environment());
                ADD_FAILURE() << "a flipped bit passed the verification";
            } catch (const fw::FlashError &e) {
                EXPECT_EQ(std::string(e.what()), "Échec de la vérification à l'adresse 0x08022300 : les données relues "
                                                 "ne correspondent pas au firmware envoyé. "
                                                     + std::string(INCOMPLETE_NOTE));
            }
            EXPECT_FALSE(rec.logged_prefix("Vérification réussie"));
        }
    }
}

// The CRC of the range at 0x10000 differs because of the bit at 0x10010, and the read-back of that
// zone is refused. The error states both facts and makes no claim about what the flash holds.
TEST_F(FlashWorkerTest, AChecksumThatDiffersWhereTheChipWillNotShowItsFlashFailsWithoutClaimingWhatItHolds)
{
    VirtualEcu ecu(sys::get("uart_generic"), g474());
    ecu.press_boot_button();
    tovan::sim::Stm32Faults f;
    f.flip_address = BASE + 0x10010;
    f.refuse_read_address = BASE + 0x10000;
    ecu.chip().set_faults(f);
    Bytes image = pattern(100000);
    image[0x10010] |= 0x01;
    Recorder rec;
    try {
        fw::flash_firmware(write_image(image), ecu.port_name(), sys::get("uart_generic"), rec.callbacks(), true,
                           std::nullopt, nullptr, ecu.environment());
        FAIL() << "a CRC that differs passed";
    } catch (const fw::FlashError &e) {
        EXPECT_EQ(std::string(e.what()),
                  "Échec de la vérification à l'adresse 0x08010000 : la somme de contrôle calculée par le composant ne "
                  "correspond pas au firmware envoyé, et le calculateur a refusé la relecture de cette zone. "
                      + std::string(INCOMPLETE_NOTE));
    }
    EXPECT_FALSE(rec.logged_prefix("Vérification réussie"));
}

// Blocks that are all 0xFF are not sent, yet verification covers them. On both chips, 6 of the 12
// blocks are written, the log keeps a writing line for every block, and a cell left programmed in
// a blank block fails verification there.
TEST_F(FlashWorkerTest, ErasedBlocksAreNotWrittenButStillVerified)
{
    const Bytes image = padded_image();
    // (2867 + 255) / 256 = 12 blocks.
    const std::size_t blocks = (image.size() + 255) / 256;
    std::size_t blank = 0;
    for (std::size_t at = 0; at < image.size(); at += 256) {
        const auto end = image.begin() + static_cast<std::ptrdiff_t>(std::min(image.size(), at + 256));
        // Adds 1 for each block whose bytes are all 0xFF, the short last block included.
        blank += std::all_of(image.begin() + static_cast<std::ptrdiff_t>(at), end, [](auto b) { return b == 0xFF; });
    }
    ASSERT_EQ(blank, 6u);
    // BASE + 0x511 lies in block 5 (0x500 to 0x5FF), one of the blank blocks, hence the error
    // address 0x08000500.
    const std::uint32_t in_blank_block = BASE + 5 * 256 + 17;

    const struct {
        const char *name;
        VirtualEcuOptions options;
        std::uint8_t verify_command;
    } chips[] = {{"read-back (STM32F103)", f103(), CMD_READ}, {"checksum (STM32G474)", g474(), CMD_CHECKSUM}};
    for (const auto &chip : chips) {
        SCOPED_TRACE(chip.name);
        {
            VirtualEcu ecu(sys::get("uart_generic"), chip.options);
            ecu.press_boot_button();
            // The flash starts as all 0x00, so blank blocks read 0xFF only if the erase really
            // cleared them.
            ecu.chip().preload_flash(BASE, Bytes(image.size(), 0x00)); // an older firmware, erased first
            Recorder rec;
            const auto result = fw::flash_firmware(write_image(image), ecu.port_name(), sys::get("uart_generic"),
                                                   rec.callbacks(), true, std::nullopt, nullptr, ecu.environment());
            EXPECT_TRUE(result.verified);
            EXPECT_EQ(ecu.chip().flash_range(BASE, image.size()), image);
            // 12 − 6 = 6 accepted writes.
            EXPECT_EQ(accepted(ecu, CMD_WRITE), blocks - blank);
            EXPECT_GT(accepted(ecu, chip.verify_command), 0u);
            // The log still has a line for every block.
            EXPECT_EQ(std::count_if(rec.log.begin(), rec.log.end(),
                                    [](const std::string &l) { return l.rfind("Écriture : ", 0) == 0; }),
                      static_cast<std::ptrdiff_t>(blocks));
        }
        {
            // An erase that leaves one cell of a blank block programmed is caught by the verification.
            VirtualEcu ecu(sys::get("uart_generic"), chip.options);
            ecu.press_boot_button();
            ecu.chip().preload_flash(BASE, Bytes(image.size(), 0x00));
            tovan::sim::Stm32Faults f;
            f.unerased_address = in_blank_block;
            ecu.chip().set_faults(f);
            try {
                fw::flash_firmware(write_image(image), ecu.port_name(), sys::get("uart_generic"), {}, true, std::nullopt,
                                   nullptr, ecu.environment());
                ADD_FAILURE() << "a failed erase of a skipped block went unnoticed";
            } catch (const fw::FlashError &e) {
                EXPECT_EQ(std::string(e.what()).rfind("Échec de la vérification à l'adresse 0x08000500 :", 0), 0u)
                    << e.what();
            }
        }
    }
}

// --- erase units that already hold the image ---------------------------------------------------------------

namespace {

constexpr std::uint32_t G4_PAGE = 2048; // the STM32G474's erase unit

// A flash job's callbacks, the transfer counts included.
struct Watched {
    // A Recorder plus the transfer counts, which the Recorder alone does not keep.
    Recorder rec;
    std::vector<flasher_core::TransferCount> transfers;

    flasher_core::Callbacks callbacks()
    {
        auto callbacks = rec.callbacks();
        callbacks.transfer = [this](const flasher_core::TransferCount &count) { transfers.push_back(count); };
        return callbacks;
    }
    // Counts the log lines that start with prefix.
    std::size_t count_prefix(const std::string &prefix) const
    {
        return static_cast<std::size_t>(std::count_if(rec.log.begin(), rec.log.end(),
                                                      [&](const auto &l) { return l.rfind(prefix, 0) == 0; }));
    }
    bool phase(const std::string &label) const
    {
        return std::find(rec.phases.begin(), rec.phases.end(), label) != rec.phases.end();
    }
};

// Like request_for, but for uart_generic with accept_any, and with a chosen treatment for erase
// units that already hold the image.
fw::FlashRequest g474_request(VirtualEcu &ecu, const QString &path,
                              fw::UnchangedUnits unchanged = fw::UnchangedUnits::skip, bool verify = true)
{
    fw::FlashRequest request;
    request.bin_path = path;
    request.unit.port_device = ecu.port_name();
    request.unit.profile = sys::get("uart_generic");
    request.unit.env = ecu.environment();
    request.verify = verify;
    request.image_check = flasher_core::firmware_image::ImageCheck::accept_any;
    request.unchanged_units = unchanged;
    return request;
}

// The chip put in its bootloader, with its records cleared: what the next job does is all they hold.
void ready(VirtualEcu &ecu)
{
    // Pressing the button and advancing the chip to the current time puts it in its bootloader
    // before its logs are cleared, so setup leaves no erase or command behind to be counted.
    ecu.press_boot_button();
    ecu.chip().advance_to(ecu.clock().now());
    ecu.chip().clear_logs();
}

// One list of unit numbers per erase command, in the order the commands were sent.
std::vector<std::vector<int>> erased_units(VirtualEcu &ecu)
{
    std::vector<std::vector<int>> erased;
    for (const auto &erase : ecu.chip().erases())
        erased.push_back(erase.units);
    return erased;
}

// The inclusive range first to last, for example numbers(0, 7) = 0 to 7.
std::vector<int> numbers(int first, int last)
{
    std::vector<int> n;
    for (int i = first; i <= last; ++i)
        n.push_back(i);
    return n;
}

// The log line that announces the comparison. Tests use it to tell whether units were compared at
// all.
const char COMPARING_LINE[] =
    "Comparaison de la mémoire du composant avec le firmware (somme de contrôle de chaque secteur/page)...";

} // namespace

// Eight pages already hold the image. In skip mode nothing is erased or written, the chip gets 8
// page checksums plus one for verification (16384 bytes fit in one range), and the application is
// started. In rewrite mode pages 0 to 7 are erased and 16384 / 256 = 64 blocks are written.
TEST_F(FlashWorkerTest, ReflashingTheSameImageErasesAndWritesNothingAndStillVerifiesIt)
{
    const Bytes image = pattern(8 * G4_PAGE); // eight whole pages
    // A page beyond the image, which must survive both jobs.
    const Bytes beyond = pattern(G4_PAGE, 9);
    VirtualEcu ecu(sys::get("uart_generic"), g474());
    ecu.chip().preload_flash(BASE, image);
    ecu.chip().preload_flash(BASE + 8 * G4_PAGE, beyond);
    ready(ecu);
    const QString path = write_image(image);
    Watched w;
    const auto result = fw::flash_firmware(g474_request(ecu, path), w.callbacks());

    EXPECT_TRUE(result.verified);
    EXPECT_EQ(result.bytes_written, 0u);
    EXPECT_EQ(result.image_units, 8u);
    EXPECT_EQ(result.unchanged_units, 8u);
    EXPECT_TRUE(ecu.chip().erases().empty());
    EXPECT_EQ(accepted(ecu, CMD_WRITE), 0u);
    EXPECT_EQ(accepted(ecu, CMD_CHECKSUM), 8u + 1u) << "one per page, then the verification's one range";
    EXPECT_EQ(accepted(ecu, CMD_READ), 0u);
    EXPECT_EQ(ecu.chip().flash_range(BASE, image.size()), image);
    EXPECT_EQ(ecu.chip().flash_range(BASE + 8 * G4_PAGE, G4_PAGE), beyond);

    EXPECT_TRUE(w.rec.logged(COMPARING_LINE));
    EXPECT_TRUE(w.rec.logged("8 secteur(s)/page(s) sur 8 déjà identique(s) au firmware, ni effacé(s) ni réécrit(s) : "
                             "[0, 1, 2, 3, 4, 5, 6, 7]."));
    EXPECT_TRUE(w.rec.logged("Aucun secteur/page à effacer : la mémoire du composant contient déjà ce firmware."));
    EXPECT_FALSE(w.rec.logged_prefix("Secteurs/pages de flash à effacer"));
    EXPECT_EQ(w.count_prefix("Écriture : "), 0u);
    EXPECT_TRUE(w.rec.logged("Vérification réussie : le contenu de la flash correspond au fichier .bin."));
    EXPECT_TRUE(w.phase("Comparaison avec la mémoire du composant..."));
    EXPECT_FALSE(w.phase("Effacement des secteurs nécessaires..."));
    EXPECT_FALSE(w.phase("Écriture en cours..."));
    // Only the work done is counted: nothing written, the whole image verified.
    for (const auto &t : w.transfers)
        EXPECT_EQ(t.step, flasher_core::TransferStep::verifying);
    // Every count is a verifying count, and the last one covers the whole 16384 bytes.
    ASSERT_FALSE(w.transfers.empty());
    EXPECT_EQ(w.transfers.back().done, image.size());
    EXPECT_TRUE(std::is_sorted(w.rec.progress.begin(), w.rec.progress.end()));
    EXPECT_DOUBLE_EQ(w.rec.progress.back(), 1.0);
    EXPECT_EQ(ecu.chip().last_go_address(), BASE) << "the unchanged application is started";
    EXPECT_EQ(ecu.open_links(), 0);

    // Turned off: every page the image covers is erased and written again, and nothing is compared.
    ready(ecu);
    Watched all;
    const auto rewritten = fw::flash_firmware(g474_request(ecu, path, fw::UnchangedUnits::rewrite), all.callbacks());
    EXPECT_TRUE(rewritten.verified);
    EXPECT_EQ(rewritten.bytes_written, image.size());
    EXPECT_EQ(rewritten.unchanged_units, 0u);
    EXPECT_EQ(erased_units(ecu), std::vector<std::vector<int>>{numbers(0, 7)});
    // 64 accepted writes, one for each 256-byte block.
    EXPECT_EQ(accepted(ecu, CMD_WRITE), image.size() / 256);
    EXPECT_EQ(accepted(ecu, CMD_CHECKSUM), 1u) << "the verification only";
    EXPECT_FALSE(all.rec.logged(COMPARING_LINE));
    EXPECT_EQ(ecu.chip().flash_range(BASE, image.size()), image);
}

// Only the page that differs, or a page the image covers only in part, is erased and written. The
// other pages stay as they are.
TEST_F(FlashWorkerTest, OnlyTheUnitsThatDifferOrThatTheImageCoversInPartAreErasedAndWritten)
{
    const Bytes old = pattern(8 * G4_PAGE);
    {
        SCOPED_TRACE("one page differs");
        Bytes image = old;
        // Flips one byte of page 5, so only that page differs from the chip.
        image[5 * G4_PAGE + 100] ^= 0xFF;
        VirtualEcu ecu(sys::get("uart_generic"), g474());
        ecu.chip().preload_flash(BASE, old);
        ready(ecu);
        Watched w;
        const auto result = fw::flash_firmware(g474_request(ecu, write_image(image)), w.callbacks());
        EXPECT_TRUE(result.verified);
        EXPECT_EQ(result.bytes_written, G4_PAGE);
        EXPECT_EQ(result.unchanged_units, 7u);
        EXPECT_EQ(erased_units(ecu), std::vector<std::vector<int>>{{5}});
        EXPECT_EQ(accepted(ecu, CMD_WRITE), G4_PAGE / 256);
        EXPECT_EQ(ecu.chip().flash_range(BASE, image.size()), image);
        EXPECT_TRUE(w.rec.logged("7 secteur(s)/page(s) sur 8 déjà identique(s) au firmware, ni effacé(s) ni "
                                 "réécrit(s) : [0, 1, 2, 3, 4, 6, 7]."));
        EXPECT_TRUE(w.rec.logged("Secteurs/pages de flash à effacer pour ce firmware (16384 octets) : [5] (le reste de "
                                 "la mémoire n'est pas touché)."));
        // The writing lines and counts are those of the page written.
        EXPECT_EQ(w.count_prefix("Écriture : "), G4_PAGE / 256);
        // 256 of 2048 is 12.5 %, printed as 12.
        EXPECT_TRUE(w.rec.logged("Écriture : 256/2048 octets (12 %)"));
        EXPECT_TRUE(w.rec.logged("Écriture : 2048/2048 octets (100 %)"));
        ASSERT_FALSE(w.transfers.empty());
        EXPECT_EQ(w.transfers.front().total, G4_PAGE);
        EXPECT_TRUE(std::is_sorted(w.rec.progress.begin(), w.rec.progress.end()));
        EXPECT_DOUBLE_EQ(w.rec.progress.back(), 1.0);
    }
    {
        // The image ends 100 bytes into page 7, whose bytes there are the chip's already: the page is still
        // erased, which clears what lies beyond the image, and written.
        SCOPED_TRACE("last page covered in part");
        // 7 × 2048 + 100 = 14436 bytes. Page 7 holds only 100 bytes of the image.
        const Bytes image(old.begin(), old.begin() + 7 * G4_PAGE + 100);
        VirtualEcu ecu(sys::get("uart_generic"), g474());
        ecu.chip().preload_flash(BASE, old);
        ready(ecu);
        Watched w;
        const auto result = fw::flash_firmware(g474_request(ecu, write_image(image)), w.callbacks());
        EXPECT_TRUE(result.verified);
        EXPECT_EQ(result.bytes_written, 100u);
        EXPECT_EQ(result.unchanged_units, 7u);
        EXPECT_EQ(erased_units(ecu), std::vector<std::vector<int>>{{7}});
        // 100 bytes fit in one block.
        EXPECT_EQ(accepted(ecu, CMD_WRITE), 1u);
        EXPECT_EQ(ecu.chip().flash_range(BASE, image.size()), image);
        EXPECT_EQ(ecu.chip().flash_range(BASE + static_cast<std::uint32_t>(image.size()), G4_PAGE - 100),
                  Bytes(G4_PAGE - 100, 0xFF));
        EXPECT_TRUE(w.rec.logged("Écriture : 100/100 octets (100 %)"));
    }
}

// The same comparison with 128 KiB sectors on an H723, the image filling all eight. An unchanged
// image is left alone, and a change in sector 3 rewrites only that sector.
TEST_F(FlashWorkerTest, OnAChipOf128KiBSectorsAWholeImageIsComparedSectorBySector)
{
    // The STM32H723: 1 MiB in eight sectors of 128 KiB, the image filling them all.
    constexpr std::uint32_t SECTOR = 128 * 1024;
    VirtualEcuOptions o;
    o.chip.model = Stm32ChipModel::h723();
    const Bytes old = pattern(8 * SECTOR);
    struct Case {
        const char *name;
        std::optional<std::size_t> changed_sector;
    };
    for (const auto &c : std::vector<Case>{{"the same image", std::nullopt}, {"one sector changed", 3}}) {
        SCOPED_TRACE(c.name);
        Bytes image = old;
        // Flips bit 0 of the sector's last byte.
        if (c.changed_sector)
            image[*c.changed_sector * SECTOR + SECTOR - 1] ^= 0x01; // its last byte
        VirtualEcu ecu(sys::get("uart_generic"), o);
        ecu.chip().preload_flash(BASE, old);
        ready(ecu);
        Watched w;
        const auto result = fw::flash_firmware(g474_request(ecu, write_image(image)), w.callbacks());
        EXPECT_TRUE(result.verified);
        EXPECT_EQ(result.image_units, 8u);
        EXPECT_EQ(ecu.chip().flash(), image);
        EXPECT_EQ(accepted(ecu, CMD_READ), 0u);
        if (c.changed_sector) {
            EXPECT_EQ(result.unchanged_units, 7u);
            EXPECT_EQ(result.bytes_written, SECTOR);
            EXPECT_EQ(erased_units(ecu), std::vector<std::vector<int>>{{static_cast<int>(*c.changed_sector)}});
            // 131072 / 256 = 512 accepted writes.
            EXPECT_EQ(accepted(ecu, CMD_WRITE), SECTOR / 256);
        } else {
            EXPECT_EQ(result.unchanged_units, 8u);
            EXPECT_EQ(result.bytes_written, 0u);
            EXPECT_TRUE(ecu.chip().erases().empty());
            EXPECT_EQ(accepted(ecu, CMD_WRITE), 0u);
        }
    }
}

// Faults on page 2's checksum. Refused or wrong: only page 2 is erased. Garbled or silent: pages 2
// to 7 are erased. Read protection refuses the command itself: all pages are erased, and verify is
// off because the read-back would be refused as well.
TEST_F(FlashWorkerTest, AUnitWhoseChecksumTheChipRefusesGarblesOrKeepsToItselfIsErasedAndWritten)
{
    // BASE + 2 × 2048 = 0x08001000, the address in the expected lines.
    const std::uint32_t page2 = BASE + 2 * G4_PAGE;
    struct Case {
        const char *name;
        std::function<void(VirtualEcuOptions &)> fault;
        bool verify;
        std::vector<int> erased;
        std::string announce; // the start of the line that says why
    };
    const std::vector<Case> cases = {
        {"address refused (NACK)", [&](auto &o) { o.chip.faults.refuse_checksum_address = page2; }, true, {2},
         "[comparaison] Somme de contrôle refusée par le bootloader à l'adresse 0x08001000 (Le bootloader a refusé la "
         "commande (somme de contrôle (adresse)).) — secteur/page 2 effacé et réécrit."},
        {"wrong CRC", [&](auto &o) { o.chip.faults.wrong_checksum_address = page2; }, true, {2}, ""},
        {"bad XOR", [&](auto &o) { o.chip.faults.bad_xor_checksum_address = page2; }, true, numbers(2, 7),
         "[comparaison] Somme de contrôle inutilisable à l'adresse 0x08001000 (Réponse inattendue du bootloader"},
        {"silent", [&](auto &o) { o.chip.faults.silent_checksum_address = page2; }, true, numbers(2, 7),
         "[comparaison] Somme de contrôle inutilisable à l'adresse 0x08001000 (Pas de réponse du bootloader"},
        // Under read-out protection the command itself is refused (and so would the read-back be).
        {"command refused", [](auto &o) { o.chip.read_protected = true; }, false, numbers(0, 7),
         "[comparaison] Somme de contrôle refusée par le bootloader (Le bootloader a refusé la commande"},
    };
    const Bytes image = pattern(8 * G4_PAGE);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        VirtualEcuOptions o = g474();
        c.fault(o);
        VirtualEcu ecu(sys::get("uart_generic"), o);
        ecu.chip().preload_flash(BASE, image);
        ready(ecu);
        Watched w;
        const auto result = fw::flash_firmware(g474_request(ecu, write_image(image), fw::UnchangedUnits::skip, c.verify),
                                               w.callbacks());
        EXPECT_EQ(result.verified, c.verify);
        EXPECT_EQ(erased_units(ecu), std::vector<std::vector<int>>{c.erased});
        // Each erased page is written in 2048 / 256 = 8 blocks.
        EXPECT_EQ(accepted(ecu, CMD_WRITE), c.erased.size() * G4_PAGE / 256);
        // Every page that is not erased counts as unchanged.
        EXPECT_EQ(result.unchanged_units, 8 - c.erased.size());
        EXPECT_EQ(ecu.chip().flash_range(BASE, image.size()), image);
        if (!c.announce.empty()) {
            EXPECT_TRUE(w.rec.logged_prefix(c.announce));
        }
        // The wrong-CRC case logs no [comparaison] line, while each other case logs exactly one.
        EXPECT_EQ(w.count_prefix("[comparaison]"), c.announce.empty() ? 0u : 1u);
    }
}

// The tarsel's chip is never sent Get Checksum, so skip and rewrite behave alike: units 0 to 4 are
// erased, the whole image is written, and the two logs match line for line.
TEST_F(FlashWorkerTest, AChipWithoutGetChecksumIsFlashedAsBeforeWithTheSameHistory)
{
    // The F405 of a Tarsel, already holding the image: every sector is erased and written, nothing asked
    // beyond Get, and the log is line for line the one of a job that rewrites every unit.
    const Bytes image = program_image(70000);
    std::vector<std::vector<std::string>> logs;
    for (const auto unchanged : {fw::UnchangedUnits::skip, fw::UnchangedUnits::rewrite}) {
        VirtualEcu ecu(sys::get("tarsel"));
        ecu.chip().preload_flash(BASE, image);
        auto request = request_for(ecu, write_image(image), "tarsel");
        request.unchanged_units = unchanged;
        Recorder rec;
        const auto result = fw::flash_firmware(request, rec.callbacks());
        EXPECT_TRUE(result.verified);
        EXPECT_EQ(result.bytes_written, image.size());
        EXPECT_EQ(result.unchanged_units, 0u);
        EXPECT_EQ(erased_units(ecu), std::vector<std::vector<int>>{numbers(0, 4)});
        const auto commands = ecu.chip().commands();
        // No 0xA1 command was recorded at all, accepted or not.
        EXPECT_TRUE(std::none_of(commands.begin(), commands.end(), [](const auto &c) { return c.code == CMD_CHECKSUM; }));
        EXPECT_FALSE(rec.logged(COMPARING_LINE));
        logs.push_back(rec.log);
    }
    EXPECT_EQ(logs[0], logs[1]);
}

namespace {

// The chip's link, which asks the job to stop once it has sent the `n`-th Get Checksum command.
class StopAtChecksum : public flasher_core::serial_link::SerialLink {
public:
    // Forwards every call to the wrapped link. write() counts the two-byte Get Checksum frames,
    // 0xA1 followed by its complement 0x5E (0xA1 XOR 0xFF), and requests the stop as the n-th
    // frame is written.
    StopAtChecksum(std::unique_ptr<SerialLink> inner, std::shared_ptr<flasher_core::JobStop> stop, int n)
        : inner_(std::move(inner)), stop_(std::move(stop)), left_(n)
    {
    }
    void write(const Bytes &data) override
    {
        // Because && short-circuits, left_ counts down only on checksum frames. At zero the stop
        // is set, and the frame is still sent on the next line.
        if (data == Bytes{CMD_CHECKSUM, 0x5E} && --left_ == 0)
            stop_->request();
        inner_->write(data);
    }
    Bytes read(std::size_t n) override { return inner_->read(n); }
    void discard_input() override { inner_->discard_input(); }
    Bytes read_available(std::size_t max) override { return inner_->read_available(max); }
    std::size_t read_into(std::span<std::uint8_t> out) override { return inner_->read_into(out); }
    std::size_t read_available_into(std::span<std::uint8_t> out) override { return inner_->read_available_into(out); }
    Milliseconds timeout() const override { return inner_->timeout(); }
    void set_timeout(Milliseconds timeout) override { inner_->set_timeout(timeout); }
    void close() override { inner_->close(); }
    bool is_open() const override { return inner_->is_open(); }

private:
    std::unique_ptr<SerialLink> inner_;
    std::shared_ptr<flasher_core::JobStop> stop_;
    // Checksum frames still to pass before the stop is requested.
    int left_;
};

} // namespace

// A stop during the comparison ends the job with nothing erased or written. The old image is
// intact and is started again with Go.
TEST_F(FlashWorkerTest, AStopDuringTheComparisonLeavesTheChipUntouchedAndItsApplicationRunning)
{
    const Bytes old = pattern(8 * G4_PAGE);
    Bytes image = old;
    image[100] ^= 0xFF; // page 0 differs: a finished comparison would erase it
    VirtualEcu ecu(sys::get("uart_generic"), g474());
    ecu.chip().preload_flash(BASE, old);
    ready(ecu);
    auto request = g474_request(ecu, write_image(image));
    request.unit.stop = std::make_shared<flasher_core::JobStop>();
    // Keeps the environment's opener, so each link it returns can be wrapped in StopAtChecksum.
    const auto open = request.unit.env.platform.open_serial_link;
    request.unit.env.platform.open_serial_link = [open, stop = request.unit.stop](const std::string &port) {
        return std::make_unique<StopAtChecksum>(open(port), stop, 3);
    };
    Recorder rec;
    EXPECT_THROW(fw::flash_firmware(request, rec.callbacks()), fw::FlashInterrupted);
    EXPECT_TRUE(rec.logged("Opération interrompue à la demande de l'utilisateur pendant la comparaison de la mémoire "
                           "du composant avec le firmware."));
    // Exactly three checksums accepted: the third frame's exchange completes, and no fourth is
    // started.
    EXPECT_EQ(accepted(ecu, CMD_CHECKSUM), 3u) << "the exchange under way ends, no other starts";
    EXPECT_TRUE(ecu.chip().erases().empty());
    EXPECT_EQ(accepted(ecu, CMD_WRITE), 0u);
    EXPECT_EQ(ecu.chip().flash_range(BASE, old.size()), old);
    EXPECT_EQ(ecu.chip().last_go_address(), BASE) << "the application, still whole, is started again";
    EXPECT_EQ(ecu.open_links(), 0);
}
