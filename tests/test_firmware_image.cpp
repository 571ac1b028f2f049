// Reading a firmware file and checking how its image starts, as every road and the import do.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "flasher_core/firmware_image.h"

namespace fi = flasher_core::firmware_image;
using fi::Bytes;

namespace {

// A vector table: initial stack pointer, reset vector, then filler up to `size` bytes.
Bytes vector_table(std::uint32_t stack, std::uint32_t reset, std::size_t size = 1024)
{
    // Only the first eight bytes are set below; the 0xAA filler fills the rest, and `size` fixes
    // the span the reset vector is checked against.
    Bytes data(size, 0xAA);
    // Both words are written little-endian: byte i takes bits 8*i to 8*i+7, so 0x20020000 is
    // stored as 00 00 02 20.
    for (std::size_t i = 0; i < 4; ++i) {
        data[i] = static_cast<std::uint8_t>(stack >> (8 * i));
        data[4 + i] = static_cast<std::uint8_t>(reset >> (8 * i));
    }
    return data;
}

} // namespace

// The image here is 1024 bytes placed at 0x08000000, so it ends at 0x080003FF. A reset vector of
// 0x08004189 lies beyond that end. 0x08000001 is refused with the same message even though it lies
// within that range.
TEST(FirmwareImage, TheVectorTableMustLookLikeAProgramForTheStartOfFlash)
{
    const struct {
        const char *name;
        Bytes data;
        std::string problem; // empty: accepted
    } cases[] = {
        {"F4 program", vector_table(0x20020000, 0x080001C5), ""},
        {"stack in core-coupled RAM", vector_table(0x10010000, 0x08000201), ""},
        {"H7 stack in its AXI SRAM", vector_table(0x24080000, 0x08000299), ""},
        {"stack in flash", vector_table(0x08010000, 0x08000101), "le pointeur de pile initial (0x08010000) n'est dans aucune "
                                                          "zone de RAM d'un STM32"},
        {"erased start", Bytes(1024, 0xFF), "le pointeur de pile initial (0xFFFFFFFF) n'est dans aucune zone de RAM "
                                            "d'un STM32"},
        {"even reset vector", vector_table(0x20020000, 0x08000100), "le vecteur de reset (0x08000100) n'est pas une adresse "
                                                             "de code Thumb"},
        {"linked behind a 16 KB bootloader", vector_table(0x20020000, 0x08004189),
         "le vecteur de reset (0x08004189) pointe hors de l'image placée en 0x08000000 (0x08000000 à 0x080003FF)"},
        {"reset into the vector table", vector_table(0x20020000, 0x08000001),
         "le vecteur de reset (0x08000001) pointe hors de l'image placée en 0x08000000 (0x08000000 à 0x080003FF)"},
        {"too short", Bytes{0x00, 0x00, 0x02, 0x20}, "le fichier est trop court pour contenir une table de vecteurs "
                                                     "(4 octets)"},
    };
    // SCOPED_TRACE tags any failing expectation with the case name, since every case shares the
    // single EXPECT_EQ below.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto problem = fi::image_start_problem(c.data);
        // value_or("") turns "no problem" into an empty string, so a single comparison covers both
        // accepted and refused cases.
        EXPECT_EQ(problem.value_or(""), c.problem);
    }
}

TEST(FirmwareImage, AnUnexpectedStartIsRefusedAndSaidUnlessAccepted)
{
    const Bytes offset_build = vector_table(0x20020000, 0x08004189);
    std::vector<std::string> logged;
    const auto log = [&](const std::string &line) { logged.push_back(line); };
    try {
        // refuse_unexpected throws ImageRefused for this offset build, so ADD_FAILURE runs only if
        // it does not.
        fi::check_image_start(offset_build, fi::ImageCheck::refuse_unexpected, log);
        ADD_FAILURE();
    } catch (const fi::ImageRefused &e) {
        EXPECT_EQ(e.kind(), flasher_core::FailureKind::image_refused);
        // The refusal is also passed to the log callback exactly once, with the exception's own
        // text.
        EXPECT_EQ(logged, std::vector<std::string>{e.what()});
        EXPECT_EQ(std::string(e.what()),
                  "Le fichier .bin ne ressemble pas à un programme STM32 prévu pour l'adresse 0x08000000 : le vecteur "
                  "de reset (0x08004189) pointe hors de l'image placée en 0x08000000 (0x08000000 à 0x080003FF). C'est "
                  "peut-être une version prévue pour un bootloader (adresse décalée) ou pour une autre carte ; rien n'a "
                  "été effacé.");
    }
    logged.clear();
    // With accept_any the same offset build passes. A good image passes under refuse_unexpected
    // too. The emptied log stays empty, so nothing is logged when nothing is refused.
    EXPECT_NO_THROW(fi::check_image_start(offset_build, fi::ImageCheck::accept_any, log));
    EXPECT_NO_THROW(fi::check_image_start(vector_table(0x20020000, 0x080001C5), fi::ImageCheck::refuse_unexpected, log));
    EXPECT_TRUE(logged.empty());
}

// What a file must not be is shown where a job reads it (test_flash_worker, test_dfu_flash).
TEST(FirmwareImage, AFileIsReadWholeUpToTheLargestFlash)
{
    // The files live in a temporary directory that is removed when dir goes out of scope.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const auto write = [&](const char *name, const QByteArray &content) {
        const QString path = dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        return path;
    };
    const QByteArray program(3001, '\x5A');
    const Bytes read = fi::read_firmware(write("ok.bin", program));
    // The whole file must come back byte for byte, with nothing dropped or added.
    EXPECT_EQ(read, Bytes(program.begin(), program.end()));

    const QString largest = dir.filePath("largest.bin");
    {
        // The inner scope closes this QFile before read_firmware opens the same path.
        QFile file(largest);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(static_cast<qint64>(fi::max_image_bytes()))); // sparse: costs no disk
    }
    // A file exactly max_image_bytes() long is still read in full rather than refused.
    EXPECT_EQ(fi::read_firmware(largest).size(), fi::max_image_bytes());
}
