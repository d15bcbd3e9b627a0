/*
 * Runs AWGCompiler from program text and wave files to the finished ELF image. Most tests build a
 * configuration for a device type, load waves if needed, compile a string or file, write the image
 * into a fresh folder and read it back with ElfReader. That order matters, since waves must be
 * loaded before the program naming them is compiled, and an image can be written only after a
 * successful compilation. Failures are compared both by the exception's text and by messages(),
 * which collects the compiler's own diagnostics.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "foundation/exception.hpp"
#include "korl/common/device_constants.hpp"
#include "korl/driver/core_configs.hpp"
#include "korl/driver/awg_compiler.hpp"
#include "korl/elf/elf_reader.hpp"
#include "korl/elf/raw_wave.hpp"
#include "korl/eval/compiler.hpp"
#include "support/file_size_limit.hpp"
#include "support/log_capture.hpp"
#include "support/test_folder.hpp"

namespace qvn::korl {
namespace {

namespace fs = boost::filesystem;

// Swaps a standard stream's buffer for a string while alive.
class StreamCapture {
 public:
  // The members are initialised in declaration order, so text_ must stay declared before old_,
  // whose initialiser already hands text_'s buffer to the stream.
  explicit StreamCapture(std::ostream& stream) : stream_(stream), old_(stream.rdbuf(text_.rdbuf())) {}
  // Puts the old buffer back before text_ is destroyed; otherwise the stream would keep pointing
  // at a dead buffer.
  ~StreamCapture() { stream_.rdbuf(old_); }
  std::string text() const { return text_.str(); }

 private:
  std::ostream& stream_;
  std::ostringstream text_;
  std::streambuf* old_;
};

// As the image's JSON writer escapes a path.
std::string json(std::string path) {
  // Each slash gets a backslash in front, so "/a/b" becomes "\/a\/b". The search resumes two
  // characters on, past the backslash and the slash it now precedes; resuming at the same place
  // would find that slash again forever.
  for (std::size_t at = path.find('/'); at != std::string::npos; at = path.find('/', at + 2)) {
    path.insert(at, "\\");
  }
  return path;
}

// Gives a section's bytes as text; getSection throws when the image has no such section.
std::string sectionText(const ElfReader& elf, const std::string& name) {
  const ElfSection& s = elf.getSection(name);
  return std::string(s.bytes.begin(), s.bytes.end());
}

// Neither a loop nor a call.
constexpr const char* kProgram = "var a = 1;\na = a + 2;\n";

// Returns the exception's text, or "no exception" when the call succeeds, so one comparison covers
// both outcomes. Only exceptions derived from std::exception are caught.
template <typename Call>
std::string failureOf(Call&& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no exception";
}

// GoogleTest creates a new fixture for each test, so each starts with its own TestFolder and
// images of the same name do not meet.
class AWGCompilerTest : public ::testing::Test {
 protected:
  std::string elfPath(const std::string& name) const { return (folder.path() / name).string(); }

  test::TestFolder folder;
};

// Covers the folder walk as a whole: nested files are found, the cache folder is left out, an
// unsupported format is only logged, and an unknown extension is passed over.
TEST_F(AWGCompilerTest, WaveFilesAreFoundByStemOutsideTheCacheFolder) {
  fs::create_directories(folder.path() / "waves" / "sub");
  fs::create_directories(folder.path() / "waves" / ".cache");
  folder.write("waves/t.csv", "0.5\n-0.5\n");
  // 0x7FFF, 0x8003 and an odd byte.
  folder.write("waves/sub/r.bin", std::string("\xFF\x7F\x03\x80\x01", 5));
  folder.write("waves/.cache/c.csv", "0.1\n");
  folder.write("waves/x.wave16", "xx");
  // The extension is matched by case, so this file is neither loaded nor mentioned in the log.
  folder.write("waves/y.CSV", "0.1\n");
  AWGCompilerConfig config = configFor(AwgDeviceType::wmbsg);
  // Another spelling of the cache folder: skipped by identity, not by text.
  config.waveformCacheDirectory = (folder.path() / "waves" / "sub" / ".." / ".cache").wstring();
  const std::string missing = (folder.path() / "none").string();

  AWGCompiler compiler(config);
  test::LogCapture log(logging::warning);
  {
    // The missing path is reported on std::cerr rather than thrown, and the other path is still
    // loaded. The capture ends with this block.
    StreamCapture err(std::cerr);
    compiler.loadWaveFiles({(folder.path() / "waves").string(), missing});
    EXPECT_EQ(err.text(), "Warning: waveform '" + missing + "' does not exist\n");
  }
  std::size_t norax = 0;
  for (const std::string& m : log.messages()) {
    // Adds one for each matching message, so the check below also catches a repeated warning.
    norax += m == "Attempting to load waveform file in NORAX sample format. Not yet implemented!";
    EXPECT_EQ(m.find("y.CSV"), std::string::npos) << m;
  }
  EXPECT_EQ(norax, 1u);

  // Files are named in a program by their stem, without folder or extension.
  compiler.compileString("playWave(\"t\");\nplayWave(\"r\");\n");
  compiler.writeElfFile(elfPath("waves.elf"));
  const ElfReader elf(elfPath("waves.elf"));
  const std::string index = sectionText(elf, ".waveforms");
  for (const char* file : {"t.csv", "sub/r.bin"}) {
    EXPECT_NE(index.find(json((folder.path() / "waves" / file).string())), std::string::npos)
        << index;
  }
  // None of the three skipped files may leave a wave section in the image.
  for (const char* absent : {".wf_c", ".wf_x", ".wf_y"}) {
    EXPECT_NE(failureOf([&] { elf.getSection(absent); }), "no exception") << absent;
  }
  EXPECT_NO_THROW(elf.getSection(".wf_t"));
  // The paths are recorded as they were given, including the one that does not exist. A program
  // compiled from a string has no source entry.
  EXPECT_EQ(sectionText(elf, ".arguments"),
            "{\"destination\":\"" + json(elfPath("waves.elf")) + "\",\"waves\":[\"" +
                json((folder.path() / "waves").string()) + "\",\"" + json(missing) + "\"]}\n");
  // Two samples with both marker bits, ahead of the device's zero fill.
  const auto expected =
      makeRawWave(Signal({32764.0 / 32767, -32768.0 / 32767}, {3, 3}, {3}), config.sampleFormat);
  // In the binary file the two lowest bits of each little-endian word are markers: 0x7FFF is
  // sample 32764 with marker 3, and 0x8003 is sample -32768 with marker 3.
  const std::vector<std::uint8_t>& r = elf.getSection(".wf_r").bytes;
  // The iterators below reach four bytes in, so a shorter section has to end the test here.
  ASSERT_GE(r.size(), 4u);
  EXPECT_EQ(std::vector<std::uint8_t>(r.begin(), r.begin() + 4),
            std::vector<std::uint8_t>(expected->data(), expected->data() + 4));

  AWGCompiler cached(config);
  cached.loadWaveFiles({(folder.path() / "waves").string()});
  // The skipped cache file is unknown to the program, and the message names the wave that was not
  // found.
  EXPECT_NE(failureOf([&] { cached.compileString("playWave(\"c\");\n"); }), "no exception");
  EXPECT_NE(cached.messages().find("'c'"), std::string::npos) << cached.messages();
}

TEST_F(AWGCompilerTest, OnlyFilesDirectlyInTheCacheFolderAreSkipped) {
  // The walk skipped the cache folder's whole tree, but only when it met the
  // folder below a given path: given itself, its files were loaded.
  fs::create_directories(folder.path() / "waves" / "cache" / "deeper");
  folder.write("waves/cache/c.csv", "0.1\n");
  folder.write("waves/cache/deeper/d.csv", "0.2\n");
  AWGCompilerConfig config = configFor(AwgDeviceType::wmbsg);
  config.waveformCacheDirectory = (folder.path() / "waves" / "cache").wstring();
  // The cache folder is reached once through its parent and once directly; the outcome must be the
  // same.
  for (const char* given : {"waves", "waves/cache"}) {
    SCOPED_TRACE(given);
    for (const char* wave : {"c", "d"}) {
      // Each wave gets a compiler of its own, so a failed compilation for c cannot affect the one
      // for d.
      AWGCompiler compiler(config);
      compiler.loadWaveFiles({(folder.path() / given).string()});
      const std::string failure =
          failureOf([&] { compiler.compileString("playWave(\"" + std::string(wave) + "\");\n"); });
      // Compilation must succeed exactly for d, which lies a level below the cache folder, and
      // fail for c, which lies directly in it.
      EXPECT_EQ(failure == "no exception", std::string(wave) == "d") << wave << ": " << failure;
    }
  }
}

TEST_F(AWGCompilerTest, MessagesAndListingLines) {
  // The line is printed only when it is positive, so 0 and -1 leave it out. The unknown kind 7
  // gets no prefix, which leaves the text starting with the space before the line.
  const std::vector<CompilerMessage> list{{message_kind::warning, 0, "no line"},
                                          {message_kind::error, 3, "bad"},
                                          {message_kind::info, -1, "note"},
                                          {7, 2, "odd"}};
  EXPECT_EQ(compilerMessageText(list),
            "Warning: no line\nCompiler Error (line: 3): bad\nInfo: note\n (line: 2): odd\n");

  Assembler label;
  label.opcode = opcode::labelDefinition;
  label.label = "ab";
  Assembler longLabel = label;
  longLabel.label = "abcdefgh";
  Assembler nop;
  nop.opcode = opcode::nop;
  // A default instruction stands for a deleted one. It gets no line in the listing, and the label
  // before it passes on to the next instruction.
  Assembler removed;
  // A label shares the line of the instruction after it and is padded with its colon to eight
  // columns. The eight-letter label takes nine with the colon and pushes the tab along.
  EXPECT_EQ(assemblyListing({nop, label, removed, nop, longLabel, nop}),
            "        \tnop\nab:     \tnop\nabcdefgh:\tnop\n");
}

TEST_F(AWGCompilerTest, FifoPlayMustMatchTheCore) {
  struct Case {
    AwgDeviceType kind;
    bool fifoPlay;
    std::string text;
  };
  // The mismatch is refused in both directions: one core needs FIFO play and the other two do not
  // support it.
  const std::vector<Case> cases{
      {AwgDeviceType::norax, false, "FIFO play mode is required on device type 'NORAX'"},
      {AwgDeviceType::plxli, true, "FIFO play mode is not supported on device type 'PLXLI'"},
      {AwgDeviceType::wmbqc, true, "FIFO play mode is not supported on device type 'WMBQC (SG)'"},
  };
  for (const Case& c : cases) {
    AWGCompilerConfig config = configFor(c.kind);
    config.fifoPlay = c.fifoPlay;
    AWGCompiler compiler(config);
    EXPECT_EQ(failureOf([&] { compiler.compileString(kProgram); }), c.text);
  }
  AWGCompilerConfig unknown;
  // No supported device has this value, and the constructor itself refuses it, before any program
  // is seen.
  unknown.deviceType = static_cast<AwgDeviceType>(3);
  EXPECT_EQ(failureOf([&] { AWGCompiler compiler(unknown); }),
            "Instantiated compiler for unsupported device type");
}

TEST_F(AWGCompilerTest, AFailedCompilationWritesNoImage) {
  const AWGCompilerConfig config = configFor(AwgDeviceType::plxli);
  {
    AWGCompiler compiler(config);
    // The exception carries only a summary, while the line and the details go to messages().
    EXPECT_EQ(failureOf([&] { compiler.compileString("var a = (1;\n"); }),
              "Syntax error while parsing sequence");
    const std::string messages = compiler.messages();
    EXPECT_EQ(messages.rfind("Compiler Error (line: ", 0), 0u) << messages;
    std::ostringstream out;
    // After a failed compilation, writing throws the collected messages as its text and must not
    // have put a single byte into the stream.
    EXPECT_EQ(failureOf([&] { compiler.writeElf(out, "x.elf"); }), messages);
    EXPECT_TRUE(out.str().empty());
  }
  {
    // More instructions than the core's memory holds.
    std::string source = "var a = 0;\n";
    // Each addition needs at least one instruction, so 1100 of them exceed the limit of 1024
    // however compactly they are encoded.
    for (int k = 0; k < 1100; ++k) source += "a = a + 1;\n";
    AWGCompiler compiler(config);
    EXPECT_EQ(failureOf([&] { compiler.compileString(source); }),
              "Compiler error while generating assembly");
    const std::string messages = compiler.messages();
    EXPECT_NE(messages.find("Compiler Error: program is too large to fit into memory - has "),
              std::string::npos)
        << messages;
    EXPECT_NE(messages.find(" instructions, maximum is 1024\n"), std::string::npos) << messages;
    EXPECT_EQ(failureOf([&] { compiler.writeElfFile(elfPath("large.elf")); }), messages);
    // The refusal must come before the file is created, or an empty image would remain.
    EXPECT_FALSE(fs::exists(elfPath("large.elf")));
  }
  {
    AWGCompiler compiler(config);
    // A program of comments alone compiles without error; it is the writing that refuses, as there
    // are no instructions.
    compiler.compileString("// nothing to play\n");
    EXPECT_EQ(failureOf([&] { compiler.writeElfFile(elfPath("empty.elf")); }),
              "nothing to write, empty input");
  }
  {
    AWGCompiler compiler(config);
    compiler.compileString(kProgram);
    const std::string path = elfPath("no/such/folder/x.elf");
    EXPECT_EQ(failureOf([&] { compiler.writeElfFile(path); }),
              "Could not write to file '" + path + "': invalid path or filename");
  }
  {
    AWGCompiler compiler(config);
    const std::string path = elfPath("missing.korl");
    EXPECT_EQ(failureOf([&] { compiler.compileFile(path); }),
              "Input file '" + path + "' does not exist");
  }
  {
    // Guards against reading a program file whole however large it is.
    const std::string path = folder.write("huge.korl", kProgram).string();
    // The limit is 67108864 bytes, so this file is too large by exactly one. Growing it keeps the
    // valid program at its start, which leaves the size as the only ground for refusal.
    fs::resize_file(path, kMaxProgramFileBytes + 1);  // sparse
    AWGCompiler compiler(config);
    EXPECT_EQ(failureOf([&] { compiler.compileFile(path); }),
              "Input file '" + path +
                  "' has 67108865 bytes, more than the 67108864 bytes allowed.");
  }
}

// A refusal whose messages held only warnings read as those warnings alone:
// the failure follows them as an error line, and only then.
TEST_F(AWGCompilerTest, ARefusalAfterOnlyWarningsEndsWithItsError) {
  const AWGCompilerConfig config = configFor(AwgDeviceType::plxli);
  // An amplitude of 1.5 is only warned about and limited, so the compilation itself succeeds and
  // leaves this line in messages().
  const std::string warning =
      "Warning (line: 1): rect has a higher amplitude than 1.0, waveform amplitude will be "
      "limited to 1.0\n";
  const std::string unwritable = elfPath("no/such/folder/x.elf");
  const std::string notWritten =
      "Could not write to file '" + unwritable + "': invalid path or filename";
  const struct {
    const char* program;
    std::string messages;
  } rows[] = {
      {"playWave(rect(64, 1.5));\n", warning + "Compiler Error: " + notWritten + "\n"},
      // Without messages the failure's own text stands alone.
      {"playWave(rect(64, 0.5));\n", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.program);
    AWGCompiler compiler(config);
    compiler.compileString(row.program);
    // The exception holds the write failure alone in both rows; only messages() differs, depending
    // on whether a warning was there first.
    EXPECT_EQ(failureOf([&] { compiler.writeElfFile(unwritable); }), notWritten);
    EXPECT_EQ(compiler.messages(), row.messages);
  }
  // An error among the messages is the refusal's explanation: nothing is added.
  AWGCompiler compiler(config);
  // b is never declared, so an error joins the warning from the first line.
  EXPECT_EQ(failureOf([&] { compiler.compileString("playWave(rect(64, 1.5));\nb = 1;\n"); }),
            "Compiler error while evaluating sequence");
  const std::string messages = compiler.messages();
  EXPECT_EQ(messages.rfind(warning, 0), 0u) << messages;
  // Equal first and last positions mean the text occurs at most once, so no second error line was
  // appended.
  EXPECT_EQ(messages.find("Compiler Error"), messages.rfind("Compiler Error")) << messages;
  EXPECT_EQ(messages.find("evaluating sequence"), std::string::npos) << messages;
}

// The image was written in place: a full disk reported the failure but left
// the earlier image of that name cut short, and a new name a cut file.
TEST_F(AWGCompilerTest, AnImageThatRunsOutOfRoomKeepsTheEarlierImageAndLeavesNoOther) {
  const AWGCompilerConfig config = configFor(AwgDeviceType::wmbsg);
  const std::string earlierPath = elfPath("prog.elf");
  AWGCompiler small(config);
  small.compileString("playWave(ones(64));\n");
  small.writeElfFile(earlierPath);
  const std::string earlier = test::readFile(earlierPath);
  AWGCompiler large(config);
  large.compileString("playWave(ones(64));\nplayWave(rect(8000, 0.5));\n");
  // Renders the large image in memory first. It is made for the same destination, since the image
  // records that path, and so can be compared byte for byte with the file at the end.
  std::ostringstream whole(std::ios::binary);
  large.writeElf(whole, earlierPath);
  // The limit below is the earlier size plus 1024, so this margin makes sure the large image
  // cannot fit, even when its recorded path is a little longer. Without it the test could pass for
  // the wrong reason.
  ASSERT_GT(whole.str().size(), earlier.size() + 4096);
  // The first name already has an image that must survive; the second has none and must not
  // appear.
  for (const std::string name : {"prog.elf", "fresh.elf"}) {
    SCOPED_TRACE(name);
    const std::string path = elfPath(name);
    {
      // The limit holds only inside this block, so the checks after it read the files without it.
      const test::FileSizeLimit full(earlier.size() + 1024);
      EXPECT_EQ(failureOf([&] { large.writeElfFile(path); }),
                "Could not write to file '" + path + "': invalid path or filename");
    }
    // Compared whole, not printed: an image is mostly zero bytes.
    EXPECT_TRUE(test::readFile(earlierPath) == earlier);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder.path())) {
      names.push_back(entry.path().filename().string());
    }
    // The full folder listing is compared, so a leftover temporary file under any name would show
    // up too.
    EXPECT_EQ(names, std::vector<std::string>{"prog.elf"});
  }
  // With room the image replaces the earlier one whole.
  large.writeElfFile(earlierPath);
  EXPECT_TRUE(test::readFile(earlierPath) == whole.str());
}

TEST_F(AWGCompilerTest, AFileProgramIsRecordedWithItsSource) {
  const std::string source = kProgram;
  const std::string path = folder.write("prog.korl", source).string();
  AWGCompilerConfig config = configFor(AwgDeviceType::wmbsg);
  // With this value set, the run is expected to print the machine code to std::cout, which is why
  // the stream is captured around compileFile.
  config.debugFlags = 0x20;
  AWGCompiler compiler(config);
  {
    StreamCapture out(std::cout);
    compiler.compileFile(path);
    // Finding the text at position 0 checks only how the output starts; the instruction words
    // after the first address are left open.
    EXPECT_EQ(out.text().rfind("Generated machine code:\n"
                               "-----------------------------------------------\n"
                               "00000000: ",
                               0),
              0u)
        << out.text();
  }
  EXPECT_EQ(compiler.messages(), "");
  compiler.writeElfFile(elfPath("prog.elf"));
  const ElfReader elf(elfPath("prog.elf"));
  // The program is stored unchanged, so an image can be traced back to its source.
  EXPECT_EQ(sectionText(elf, ".c"), source);
  // The source path is recorded for a compiled file. As no wave paths were loaded, waves is an
  // empty string here instead of a list.
  EXPECT_EQ(sectionText(elf, ".arguments"), "{\"destination\":\"" + json(elfPath("prog.elf")) +
                                                "\",\"source\":\"" + json(path) +
                                                "\",\"waves\":\"\"}\n");
  const std::string listing = sectionText(elf, ".asm");
  EXPECT_NE(listing.find("\n"), std::string::npos);
  // The code section consists of whole four-byte words.
  EXPECT_EQ(elf.getSection(".text").size % 4, 0u);
  EXPECT_GT(elf.getSection(".text").size, 0u);
}

// A file's samples are read when it is first used: an element read or
// written before the wave played found no samples and was refused as out of
// range.
TEST_F(AWGCompilerTest, AFileWavesElementsAreThereBeforeItPlays) {
  fs::create_directories(folder.path() / "waves");
  std::string samples;
  // Element 2 alone differs from its neighbours, so reading a wrong index would give another
  // constant.
  for (int i = 0; i < 64; ++i) samples += i == 2 ? "0.75\n" : "0.25\n";
  folder.write("waves/t.csv", samples);
  for (const AwgDeviceType kind :
       {AwgDeviceType::plxli, AwgDeviceType::norax, AwgDeviceType::wmbsg}) {
    AWGCompilerConfig config = configFor(kind);
    if (kind == AwgDeviceType::norax) config.sampleRate = 2.4e9;
    AWGCompiler compiler(config);
    compiler.loadWaveFiles({(folder.path() / "waves").string()});
    SCOPED_TRACE(deviceTypeToString(kind));
    // An assertion, because the image read below exists only if both the compilation and the write
    // succeeded.
    ASSERT_EQ(failureOf([&] {
                compiler.compileString(
                    "wave w = \"t\";\ncvar x = w[2];\nw[1] = 0.5;\nsetUserReg(0, x * 4);\n"
                    "playWave(w);\n");
                compiler.writeElfFile(elfPath("element.elf"));
              }),
              "no exception")
        << compiler.messages();
    const ElfReader elf(elfPath("element.elf"));
    // The element was read at compile time: w[2] is 0.75, and 0.75 * 4 gives the constant 3 loaded
    // into the register. A wrong neighbour of 0.25 would give 1.
    EXPECT_NE(sectionText(elf, ".asm").find("addi R1, R0, 3\n"), std::string::npos);
  }
}

// A cancel callback under the test's control: it counts the questions, gives a fixed answer, or
// throws from a chosen question on. With quiet at 0 the first question throws; with 1 the first is
// answered and the second throws.
class Stop : public CancelCallback {
 public:
  bool isCancelled() override {
    ++asked;
    if (interrupt && asked > quiet) {
      BOOST_THROW_EXCEPTION(QVInterruptException("Compiler interrupted."));
    }
    return answer;
  }
  int asked = 0;
  bool answer = false;
  bool interrupt = false;
  // Questions answered before an interrupt throws.
  int quiet = 0;
};

TEST_F(AWGCompilerTest, TheCancelCallbackIsHeldWeakly) {
  fs::create_directories(folder.path() / "waves");
  folder.write("waves/t.csv", "0.5\n");
  const AWGCompilerConfig config = configFor(AwgDeviceType::wmbsg);
  const std::string waves = (folder.path() / "waves").string();
  // Tells whether the image holds the wave t. The programs here play nothing, so the section shows
  // that the file was loaded, not that it was used. Every failure reads as false, even an image
  // that cannot be opened.
  auto hasWave = [&](const std::string& image) {
    return failureOf([&] { ElfReader(elfPath(image)).getSection(".wf_t"); }) == "no exception";
  };
  auto stop = std::make_shared<Stop>();
  {
    // Told to stop before the only file: nothing is loaded.
    AWGCompiler compiler(config);
    compiler.setCancelCallback(stop);
    stop->answer = true;
    compiler.loadWaveFiles({waves});
    // One question was enough: a true answer ends the loading quietly, without an exception.
    EXPECT_EQ(stop->asked, 1);
    // The answer must go back to false, or the compilation that follows would be told to stop as
    // well.
    stop->answer = false;
    compiler.compileString(kProgram);
    EXPECT_GT(stop->asked, 1);
    compiler.writeElfFile(elfPath("stopped.elf"));
    EXPECT_FALSE(hasWave("stopped.elf"));
  }
  // A callback that throws ends the compilation: asked before the program is
  // evaluated, its exception reaches the caller as it is; asked while the
  // program is evaluated, the evaluation fails with its text.
  for (const int quiet : {0, 1}) {
    AWGCompiler compiler(config);
    compiler.setCancelCallback(stop);
    // The same callback serves every round, so its count starts again; otherwise earlier questions
    // would use up the quiet ones.
    stop->asked = 0;
    stop->quiet = quiet;
    stop->interrupt = true;
    std::string failure = "no exception";
    // The two exception types are kept apart, because the type that arrives is the point of the
    // check, not only the text.
    try {
      compiler.compileString(kProgram);
    } catch (const QVInterruptException&) {
      failure = "interrupt";
    } catch (const QVAWGCompilerException& e) {
      failure = e.what();
    }
    EXPECT_EQ(failure, quiet == 0 ? "interrupt" : "Error in sequence") << quiet;
    if (quiet == 1) {
      // The interrupt's own text survives in the messages, although the exception only says that
      // the sequence had an error.
      EXPECT_NE(compiler.messages().find("Compiler interrupted."), std::string::npos);
    }
    const std::string elf = elfPath("interrupted" + std::to_string(quiet) + ".elf");
    // An interrupted compilation counts as failed, so writing is refused and no file appears.
    EXPECT_NE(failureOf([&] { compiler.writeElfFile(elf); }), "no exception");
    EXPECT_FALSE(fs::exists(elf));
  }
  {
    // A callback that is gone is not asked.
    auto gone = std::make_shared<Stop>();
    gone->answer = true;
    AWGCompiler compiler(config);
    compiler.setCancelCallback(gone);
    // Drops the only owner. If the compiler kept the callback alive, its true answer would stop
    // the loading and the wave would be absent from the image.
    gone.reset();
    compiler.loadWaveFiles({waves});
    compiler.compileString(kProgram);
    compiler.writeElfFile(elfPath("loaded.elf"));
    EXPECT_TRUE(hasWave("loaded.elf"));
  }
}

}  // namespace
}  // namespace qvn::korl
