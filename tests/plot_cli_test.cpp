// The quorlin-plot program as a user runs it: exit statuses, messages, and the
// files that are there afterwards, for good and bad command lines.

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#ifndef QUORLIN_PLOT_PATH
#error "QUORLIN_PLOT_PATH must name the quorlin-plot program"
#endif

namespace {

// Makes one shell word of any text. Inside single quotes the shell takes every character
// literally, except that a single quote ends the quoting; it is therefore written as close,
// escaped quote, reopen, so that it's becomes 'it'\''s'. Empty text becomes '', which still
// reaches the program as an argument, as the empty expression case below needs.
std::string shellQuoted(const std::string& text) {
    std::string result = "'";
    for (const char c : text) {
        result += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return result + "'";
}

// Reads the file byte for byte. A file that cannot be opened gives an empty string, so a missing
// picture shows up as a failed check of its first bytes.
std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Lists the names directly inside the folder; a subfolder appears by name, but its contents do
// not. A folder that cannot be opened gives the same empty set as an empty one.
std::set<std::string> entries(const std::string& folder) {
    std::set<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                names.insert(name);
            }
        }
        closedir(dir);
    }
    return names;
}

// What one run left behind: the exit status, or -1 when the command did not end by a normal exit,
// and the full text of both output streams.
struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// A folder of its own for each test, where the program runs.
class PlotProgram : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "plot_cli_XXXXXX";
        // mkdtemp writes the folder's final name over the X characters in place, so it needs the
        // string's own buffer, and pattern holds the real path afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
    }

    void TearDown() override {
        ASSERT_EQ(std::system(("rm -rf " + shellQuoted(folder_)).c_str()), 0);
    }

    // Runs the program through the shell from inside folder_, so relative names such as a.png, and
    // the default plot.png, land there. Because the cd comes first, a relative path in
    // QUORLIN_PLOT_PATH would be looked up from folder_ and not from where the test was started.
    Outcome run(const std::vector<std::string>& arguments) const {
        std::string command =
            "cd " + shellQuoted(folder_) + " && " + shellQuoted(QUORLIN_PLOT_PATH);
        for (const std::string& argument : arguments) {
            command += " " + shellQuoted(argument);
        }
        command += " >stdout.txt 2>stderr.txt";
        const int raw = std::system(command.c_str());
        // system returns a wait status, which has to be unpacked before it can be compared with an
        // exit code. The members in the braces are initialised from left to right, and both
        // captured streams are read here, before the files are removed.
        Outcome result{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, contents(folder_ + "/stdout.txt"),
                       contents(folder_ + "/stderr.txt")};
        // The two captures lie in the same folder as the pictures. They must go before run
        // returns, or files() would count them and every comparison of the folder's contents would
        // fail.
        std::remove((folder_ + "/stdout.txt").c_str());
        std::remove((folder_ + "/stderr.txt").c_str());
        return result;
    }

    // The folder's files other than the ones named.
    std::set<std::string> files() const { return entries(folder_); }

    std::string folder_;
};

TEST_F(PlotProgram, WritesEachFormat) {
    // Each case pairs the arguments with the name of the picture they must produce. Without -o the
    // name is plot.png, and b.SVG shows that the case of the extension does not matter.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"sin(x)*cos(y)"}, "plot.png"},
        {{"sin(x)*cos(y)", "-o", "a.png"}, "a.png"},
        {{"x*y", "--levels", "0", "-o", "b.SVG"}, "b.SVG"},
        {{"sin(x)", "--y", "0", "-o", "c.pdf"}, "c.pdf"},
    };
    // The first bytes of each format, in the order of the cases above: magic[k] belongs to
    // cases[k], so the two lists have to grow together.
    const std::vector<std::string> magic = {"\x89PNG", "\x89PNG", "<?xml", "%PDF-"};
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const Outcome r = run(cases[k].first);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // rfind with position 0 tries only the start of the string, so a result of 0 means that
        // the file begins with these bytes.
        EXPECT_EQ(contents(folder_ + "/" + cases[k].second).rfind(magic[k], 0), 0U)
            << cases[k].second;
    }
    // Nothing but the pictures: no temporary file stays behind.
    EXPECT_EQ(files(), (std::set<std::string>{"plot.png", "a.png", "b.SVG", "c.pdf"}));
}

// Ranges of a few doubles, and values out to the largest ones: the picture is
// made, axes, grid and contour lines included.
TEST_F(PlotProgram, DrawsNarrowAndExtremeRanges) {
    // At 1e16 neighbouring doubles lie 2 apart, so 1e16:10000000000000002 holds just its two ends,
    // and 5e-324 is the smallest double above zero. At the other end, x*pow(10,308) over -1.7:1.7
    // runs from -1.7e308 to 1.7e308: both are finite, but their difference of 3.4e308 is beyond
    // the largest double, about 1.8e308.
    const std::vector<std::vector<std::string>> cases = {
        {"x", "--x", "1e16:10000000000000002"},
        {"x*y", "--x", "1e16:10000000000000002", "--y", "-5e-324:5e-324", "--levels", "20"},
        {"x", "--x", "-5:-4.999999999999999", "--y", "1e300:1.0000000000000002e300"},
        {"x", "--x", "0:5e-324", "--y", "-8e307:8e307"},
        {"sin(x)", "--y", "0", "--x", "1e16:10000000000000002"},
        {"y", "--x", "0", "--y", "-5e-324:5e-324"},
        {"x", "--y", "0", "--range", "1e16:10000000000000002"},
        {"x", "--range", "1e300:1.0000000000000002e300", "-o", "a.svg"},
        {"x*pow(10,308)", "--y", "0", "--x", "-1.7:1.7", "-o", "b.pdf"},
        {"x*y*pow(10,308)", "--x", "-1.7:1.7", "--y", "-1:1", "--colormap", "diverging"},
    };
    for (const std::vector<std::string>& arguments : cases) {
        const Outcome r = run(arguments);
        const std::string command = ::testing::PrintToString(arguments);
        EXPECT_EQ(r.status, 0) << command << "\n" << r.err;
        EXPECT_EQ(r.err, "") << command;
    }
    // The cases without -o all write plot.png, each over the one before, so this looks at the
    // picture of the last of them. The earlier ones are judged by status and messages alone.
    EXPECT_EQ(contents(folder_ + "/plot.png").rfind("\x89PNG", 0), 0U);
    EXPECT_EQ(contents(folder_ + "/a.svg").rfind("<?xml", 0), 0U);
    EXPECT_EQ(contents(folder_ + "/b.pdf").rfind("%PDF-", 0), 0U);
}

TEST_F(PlotProgram, ReplacesAnExistingFileWhole) {
    // The temporary stream is closed at the end of the statement, so the old content is on disk
    // before the program starts.
    std::ofstream(folder_ + "/a.png") << "old";
    ASSERT_EQ(run({"x", "-o", "a.png"}).status, 0);
    EXPECT_EQ(contents(folder_ + "/a.png").rfind("\x89PNG", 0), 0U);
    struct stat info {};
    ASSERT_EQ(stat((folder_ + "/a.png").c_str(), &info), 0);
    // The mask can only be read by setting it, so it is set to 0 for a moment and put back at
    // once.
    const mode_t mask = umask(0);
    umask(mask);
    // The picture must have the permissions that an ordinary new file gets: with a mask of 022
    // that is 0644. A replacement left with the private mode 0600 of a temporary file would fail
    // here.
    EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
}

TEST_F(PlotProgram, HelpListsTheFunctions) {
    const Outcome r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("usage: quorlin-plot EXPR", 0), 0U);
    // The leading space ties each match to the start of a name, so that abs inside a longer word
    // is not enough.
    for (const char* name : {" sqrt", " atan2", " hypot", " log10", " abs"}) {
        EXPECT_NE(r.out.find(name), std::string::npos) << name;
    }
    EXPECT_EQ(files(), std::set<std::string>{});
}

TEST_F(PlotProgram, PlotsAStandardLine) {
    // Both spellings of an option are tried, with the value as the next argument and after an
    // equals sign. The second expression begins with a minus, so it follows --, which ends the
    // options.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--syntax", "standard", "x < 0 ? -x^2 : sin(x)*y"},
          std::vector<std::string>{"--syntax=standard", "-o", "s.svg", "--", "-x^2 + 1e-1*y"}}) {
        const Outcome r = run(arguments);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(contents(folder_ + "/plot.png").rfind("\x89PNG", 0), 0U);
    EXPECT_EQ(contents(folder_ + "/s.svg").rfind("<?xml", 0), 0U);
    EXPECT_EQ(files(), (std::set<std::string>{"plot.png", "s.svg"}));
}

// What a failing command line prints and returns, and that it leaves the
// folder as it was, an older picture included.
struct FailureCase {
    // Only labels the messages of a failed check; the program never sees it.
    const char* name;
    std::vector<std::string> arguments;
    // In the cases below, 2 stands for a command line or expression that is refused, and 1 for a
    // picture that cannot be written.
    int status;
    std::vector<std::string> messages;  // each must appear in standard error
};

TEST_F(PlotProgram, FailuresLeaveNoFile) {
    const std::string missing = folder_ + "/no such folder/a.png";
    // The caret lines are exact: the expression is indented by two spaces, so an error at offset n
    // has n + 2 spaces before its caret. For the unclosed sin(x the error is at offset 5, just
    // past the end, which gives seven spaces. The long inputs sit just beyond a limit: 1001
    // parentheses against 1000, and 320 nines where the largest double has 309 digits.
    const std::vector<FailureCase> cases = {
        {"unclosed call",
         {"sin(x", "-o", "old.png"},
         2,
         {"quorlin-plot: Syntax error\n  sin(x\n       ^\n"}},
        {"stray operator",
         {"2*)+x", "-o", "old.png"},
         2,
         {"quorlin-plot: Syntax error\n  2*)+x\n    ^\n"}},
        {"illegal character",
         {"x # y", "-o", "new.png"},
         2,
         {"quorlin-plot: Syntax error\n  x # y\n    ^\n"}},
        {"empty expression", {"", "-o", "new.png"}, 2, {"quorlin-plot: Syntax error\n  \n  ^\n"}},
        {"numeral out of range",
         {std::string(320, '9') + "*x", "-o", "new.png"},
         2,
         {"quorlin-plot: Number out of range\n", "\n  ^\n"}},
        {"too deep",
         {std::string(1001, '(') + "x" + std::string(1001, ')'), "-o", "new.png"},
         2,
         {"Nesting too deep (limit is 1000)"}},
        {"standard syntax, unknown function",
         {"--syntax", "standard", "1 + sinn(x)", "-o", "old.png"},
         2,
         {"quorlin-plot: unknown function 'sinn'\n  1 + sinn(x)\n      ^\n"}},
        {"standard syntax, unclosed parenthesis",
         {"(x - 1", "--syntax=standard", "-o", "new.png"},
         2,
         {"quorlin-plot: expected ')' to close '(' at 0\n  (x - 1\n        ^\n"}},
        {"classic syntax refuses a sign",
         {"--syntax", "classic", "-o", "new.png", "--", "-x"},
         2,
         {"quorlin-plot: Syntax error\n  -x\n  ^\n"}},
        {"bad syntax name",
         {"x", "--syntax", "modern", "-o", "new.png"},
         2,
         {"--syntax: expected classic or standard, got 'modern'", "usage: quorlin-plot"}},
        {"unknown option",
         {"x", "--bogus", "-o", "new.png"},
         2,
         {"unknown option '--bogus'", "usage: quorlin-plot EXPR"}},
        {"missing value", {"x", "--size"}, 2, {"--size: missing value", "usage: quorlin-plot"}},
        {"bad range", {"x", "--x", "3:-3"}, 2, {"LO < HI", "usage: quorlin-plot"}},
        {"both fixed", {"x", "--x", "1", "--y", "1"}, 2, {"cannot both be fixed"}},
        {"no expression", {"--levels", "3"}, 2, {"no expression given", "usage: quorlin-plot"}},
        {"unknown extension", {"x", "-o", "new.gif"}, 2, {".png, .svg or .pdf", "usage:"}},
        {"no extension", {"x", "-o", "old"}, 2, {".png, .svg or .pdf"}},
        {"missing folder",
         {"x", "-o", missing},
         1,
         {"quorlin-plot: cannot write '" + missing + "': No such file or directory\n"}},
        {"folder in the way",
         {"x", "-o", "taken.png"},
         1,
         {"quorlin-plot: cannot write 'taken.png': Is a directory\n"}},
    };
    // old.png is there to show that a failure does not touch an existing picture, and taken.png is
    // a folder, so that no file can be put in its place.
    std::ofstream(folder_ + "/old.png") << "old picture";
    ASSERT_EQ(mkdir((folder_ + "/taken.png").c_str(), 0777), 0);
    // Taken once, before the first case. All cases share this folder, so anything that one of them
    // left behind would also make the cases after it fail.
    const std::set<std::string> before = files();
    for (const FailureCase& c : cases) {
        const Outcome r = run(c.arguments);
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
        EXPECT_EQ(r.out, "") << c.name;
        for (const std::string& message : c.messages) {
            EXPECT_NE(r.err.find(message), std::string::npos) << c.name << ": expected\n"
                                                              << message << "\nin\n"
                                                              << r.err;
        }
        EXPECT_EQ(files(), before) << c.name;
        // The list of names would not reveal a picture that was emptied or overwritten, so its
        // content is compared as well.
        EXPECT_EQ(contents(folder_ + "/old.png"), "old picture") << c.name;
        // files() does not look into subfolders, so a stray file written inside taken.png has to
        // be looked for separately.
        EXPECT_EQ(entries(folder_ + "/taken.png"), std::set<std::string>{}) << c.name;
    }
}

// Named variables: a heat map in a and b, and a line along b, with the others
// held; a name neither plotted nor held is the parser's refusal, the misuse
// of --vars and --set a usage error, and neither leaves a file.
TEST_F(PlotProgram, PlotsNamedVariables) {
    // The second line is plotted with t held at 1 by --x, and v = 3 and w = -0.5 held by --set, so
    // the curve is -u^2 - 1.5 along u. Its --set=w=-0.5 also has a second equals sign and a
    // negative number inside the option's value.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--syntax=standard", "--vars", "a,b", "--set", "c=2", "a*b - c",
                                   "-o", "map.svg"},
          std::vector<std::string>{"--syntax=standard", "--vars=t,u", "--x", "1", "--set=w=-0.5",
                                   "--set", "v=3", "-o", "line.png", "--", "-t*u^2 + v*w"}}) {
        const Outcome r = run(arguments);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(contents(folder_ + "/map.svg").rfind("<?xml", 0), 0U);
    EXPECT_EQ(contents(folder_ + "/line.png").rfind("\x89PNG", 0), 0U);
    EXPECT_EQ(files(), (std::set<std::string>{"map.svg", "line.png"}));
    // The unknown z is at offset 8 of its expression, hence ten spaces before the caret. In the
    // second case x is refused because --vars puts a and b in the place of x and y instead of
    // adding to them.
    const std::vector<FailureCase> cases = {
        {"unknown name",
         {"--syntax=standard", "--vars", "a,b", "--set", "c=1", "a*b + c*z", "-o", "n.png"},
         2,
         {"quorlin-plot: unknown name 'z'\n  a*b + c*z\n          ^\n"}},
        {"plotted names replace x and y",
         {"--syntax=standard", "--vars", "a,b", "a*x", "-o", "n.png"},
         2,
         {"quorlin-plot: unknown name 'x'\n"}},
        {"classic syntax",
         {"x*y", "--vars", "x,y", "-o", "n.png"},
         2,
         {"quorlin-plot: --vars: named variables need --syntax standard\n", "usage: quorlin-plot"}},
        {"held and plotted",
         {"--syntax=standard", "x*y", "--set", "x=1", "-o", "n.png"},
         2,
         {"quorlin-plot: --set: 'x' is a plotted variable\n", "usage: quorlin-plot"}},
        {"not finite",
         {"--syntax=standard", "x*y*z", "--set", "z=inf", "-o", "n.png"},
         2,
         {"quorlin-plot: --set z: not a finite number: 'inf'\n", "usage: quorlin-plot"}},
    };
    // The two pictures made above are part of this snapshot, so a refused command may neither add
    // n.png nor remove one of them.
    const std::set<std::string> before = files();
    for (const FailureCase& c : cases) {
        const Outcome r = run(c.arguments);
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
        EXPECT_EQ(r.out, "") << c.name;
        for (const std::string& message : c.messages) {
            // Messages are searched for as parts of standard error, so a case can ask for the
            // reason and the start of the usage text without spelling out the rest.
            EXPECT_NE(r.err.find(message), std::string::npos) << c.name << ": expected\n"
                                                              << message << "\nin\n"
                                                              << r.err;
        }
        EXPECT_EQ(files(), before) << c.name;
    }
}

}  // namespace
