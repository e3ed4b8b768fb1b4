// The fault matrix of the fault test: for each command, what the failure of
// a call may give, by the file it touches and whether the run had committed.
#include <cerrno>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "fault_cases.h"

namespace {

// What the failure of one counted call may give: the run fails, with
// `error` as the line that ends it (any error where it is empty), or it
// goes on as without faults, for the reason `why`.
struct outcome {
    bool fails;
    std::string error;
    const char* why = "";
};

// The files that a failing call may touch.
enum class file_kind { any, game, input, target, temp, journal, folder, other };

// What the failure of a call of `call` that touches a file of kind `file`
// in `phase` ("before" or "after" the commit; empty: either) may give:
// one of `ends`. `error` 0 stands for every error posed but those with
// rows of their own; `always` as in `fault`, where a row of its own holds.
struct matrix_row {
    const char* call;
    file_kind file;
    const char* phase;
    std::vector<outcome> ends;
    int error = 0;
    const char* always = "";
};

}  // namespace

// The fault matrix: for each command, what the failure of a call may give,
// by the file it touches and whether the run had committed (given the file
// written its name, or made its journal void or removed it). fcntl takes no
// lock here (flock does all locking): it clears O_NONBLOCK after an open and
// makes second handles. A failure must end the run with the message of its
// routine and file, unless it is harmless by design; then the run must go
// on, as these do:

static outcome goes_on(const char* why)
{
    return {false, "", why};
}

// An open for writing too that fails falls back on one for reading or
// writing alone, which is all that the command needs of that file.
static const outcome FALLS_BACK = goes_on("an open for writing too");
// Nothing was written through a folder's handle that the run gives back
// before it writes, nor through a handle of a file only read.
static const outcome READ_ONLY = goes_on("a handle of a file only read");
// Once the new file has the name, a temporary name that cannot be removed
// stays, and the run names it.
static const outcome STRAY = goes_on("a temporary name left");
// A journal's handle goes once the journal is removed and its folder
// flushed: nothing was lost with it.
static const outcome JOURNAL = goes_on("the handle of a journal removed");
// A journal made void and flushed is dead, whatever its name: once it is,
// a name that cannot be removed is a stray that the run names.
static const outcome VOID_NAME = goes_on("the name of a journal made void");
// Once what the run wrote is committed, it gives back handles that only
// held locks (the old file's, a second one of the file written), the
// folders', and the game file's, only read.
static const outcome GIVEN_BACK = goes_on("a handle given back at the end");
// A name mounted over takes no rename: the file is written in place.
static const outcome MOUNTED = goes_on("a name mounted over");
// The platform layer makes an interrupted call again.
static const outcome RETRIED = goes_on("an interrupted call");
// Every read and write of a file: no failure of one is harmless.
static const outcome FAILS = {true, ""};

static outcome must(const char* routine, const char* verb,
                    const std::string& name)
{
    return {true, std::string("Error: ") + routine + "(): Cannot " + verb +
                      " " + name + "!\n"};
}

// The temporary file beside `name` cannot be made, opened or locked.
static outcome no_room(const std::string& name)
{
    return must("file_open", "create a temporary file beside", name);
}

// The game file, touched, had its old table written back.
static outcome restored(const char* verb)
{
    return {true, std::string("Error: write_frame_table(): Cannot ") + verb +
                      " doom.exe! Its frame table was restored as it was.\n"};
}

// A shared lock of the game file, taken and given back, for its table and
// then for its names.
static const outcome TABLE_LOCK = must("read_frame_table", "lock", GAME);
static const outcome NAMES_LOCK = must("read_frame_names", "lock", GAME);
// The game file is opened for writing too whatever the command, and it
// and its journal's name are looked at.
static const outcome GAME_OPEN = must("file_open", "open", GAME);

using file_rows = std::vector<matrix_row>;

// A name whose look fails is looked for again in a listing of its folder.
static const outcome LISTED = goes_on("a name found again by a listing");
// A look at a file that only checks what the run already holds.
static const outcome CHECK = goes_on("a look that checks again");

// What the read of the game file gives for every command: its handle is
// looked at for its size, and its name and any journal's beside it.
static file_rows game_read(std::vector<outcome> locks)
{
    const outcome read = must("file_open", "read", GAME);
    return {
        {"flock", file_kind::game, BEFORE, std::move(locks)},
        {"fcntl", file_kind::game, BEFORE, {FALLS_BACK, GAME_OPEN}},
        {"fstat",
         file_kind::game,
         BEFORE,
         {GAME_OPEN, read, must("check_doom_version", "read", GAME)}},
        {"fstat", file_kind::journal, BEFORE, {GAME_OPEN}},
        {"fstat", file_kind::folder, BEFORE, {GAME_OPEN}},
        {"close", file_kind::any, AFTER, {GIVEN_BACK}},
        {"close", file_kind::folder, "", {READ_ONLY}},
        {"close", file_kind::game, "", {GIVEN_BACK}},
    };
}

// A patch file read through `reader`.
static file_rows patch_read(const char* reader, const std::string& name)
{
    const outcome open = must("file_open", "open", name);
    return {
        {"flock", file_kind::input, BEFORE, {must(reader, "lock", name)}},
        {"fcntl", file_kind::input, BEFORE, {open}},
        {"fstat",
         file_kind::input,
         BEFORE,
         {open, must("file_open", "read", name), must(reader, "read", name),
          LISTED}},
        {"fstat", file_kind::journal, BEFORE, {open}},
        {"fstat", file_kind::folder, BEFORE, {open}},
        {"close", file_kind::input, BEFORE, {must(reader, "close", name)}},
    };
}

// A command that rewrites `name` through `routine`: its name and any
// journal's are looked at, it is locked, a temporary file is made beside
// it, written, flushed, closed, takes the name (an exchange, or a rename
// where there is none), and the folder is flushed; the old file goes.
static file_rows replacing(const char* routine, const std::string& name)
{
    const outcome flush = must(routine, "flush", name);
    const outcome close = must(routine, "close", name);
    const outcome commit = must(routine, "write", name);
    const outcome open = must("file_open", "open", name);
    const outcome room = no_room(name);
    return {
        {"flock", file_kind::target, BEFORE, {must("file_open", "lock", name)}},
        {"flock", file_kind::temp, BEFORE, {room}},
        // An append must read the end of the file it adds to.
        {"fcntl", file_kind::target, BEFORE, {FALLS_BACK, open}},
        // The folder is copied for the temporary file; a second handle of
        // the new file keeps its lock across its close.
        {"fcntl", file_kind::folder, BEFORE, {room}},
        {"fcntl", file_kind::temp, BEFORE, {close}},
        // The file is looked at as it is opened and locked, and again just
        // before the new one takes its name.
        {"fstat",
         file_kind::target,
         BEFORE,
         {open, must("file_open", "read", name), must(routine, "read", name),
          commit}},
        {"fstat", file_kind::journal, BEFORE, {open}},
        {"fstat", file_kind::folder, BEFORE, {open}},
        {"fstat", file_kind::temp, BEFORE, {room, CHECK}},
        // The look at the old file under the temporary name after the
        // exchange: one that fails exchanges back.
        {"fstat", file_kind::temp, AFTER, {commit, STRAY}},
        {"fsync", file_kind::temp, BEFORE, {flush}},
        {"fsync", file_kind::folder, AFTER, {flush}},
        {"close", file_kind::temp, BEFORE, {close}},
        {"close", file_kind::target, AFTER, {GIVEN_BACK}},
        // Without links, an empty file made under the free name holds it
        // for the rename: nothing was written to it.
        {"close", file_kind::target, BEFORE, {goes_on("the placeholder")}},
        {"renameat2", file_kind::target, BEFORE, {commit}},
        {"renameat2", file_kind::target, BEFORE, {MOUNTED, commit}, EBUSY},
        {"renameat2", file_kind::target, BEFORE, {MOUNTED, commit}, EXDEV},
        {"unlink", file_kind::temp, AFTER, {STRAY}},
        // Without renameat2's flags: a rename, or a link for a new name.
        {"rename", file_kind::target, BEFORE, {commit}},
        {"link", file_kind::target, BEFORE, {commit}},
    };
}

// A file with a second name in a folder that no one else may write is
// written in place, under a journal of its old bytes that is flushed with
// its folder before the file is touched; the journal's removal, flushed,
// is the commit, and the file's close comes after it.
static file_rows in_place(const char* routine, const std::string& name)
{
    const outcome open = must("file_open", "open", name);
    const outcome saved = must("file_open", "flush", name);
    const outcome flush = must(routine, "flush", name);
    const outcome close = must(routine, "close", name);
    return {
        {"flock", file_kind::target, BEFORE, {must("file_open", "lock", name)}},
        // A second handle keeps the file as its first is closed.
        {"fcntl", file_kind::target, BEFORE, {FALLS_BACK, open, close}},
        // The folder is copied for the journal.
        {"fcntl",
         file_kind::folder,
         BEFORE,
         {must("file_open", "write", name)}},
        {"fstat",
         file_kind::target,
         BEFORE,
         {open, must("file_open", "read", name),
          must("file_open", "write", name), flush}},
        {"fstat",
         file_kind::journal,
         BEFORE,
         {open, must("file_open", "read", name),
          must("file_open", "write", name), flush}},
        {"fstat", file_kind::folder, BEFORE, {open}},
        // The journal is flushed once whole, and again once made void.
        {"fsync", file_kind::journal, BEFORE, {saved, flush}},
        {"fsync", file_kind::folder, BEFORE, {saved}},
        {"fsync", file_kind::target, BEFORE, {flush}},
        {"fsync", file_kind::folder, AFTER, {flush, VOID_NAME}},
        {"fstat", file_kind::journal, AFTER, {VOID_NAME}},
        {"unlink", file_kind::journal, AFTER, {VOID_NAME}},
        {"close", file_kind::journal, "", {JOURNAL}},
        {"close", file_kind::target, BEFORE, {close}},
        {"close", file_kind::target, AFTER, {close, GIVEN_BACK}},
        {"unlink", file_kind::journal, BEFORE, {flush}},
    };
}

// A patch of the game file in place: its journal is written and flushed
// with its folder, the game file written and flushed, and the journal's
// removal, flushed, is the commit. A second handle of the game file is the
// way back after a failed close.
static file_rows patching()
{
    const outcome flush = must("write_frame_table", "flush", GAME);
    const outcome write = must("write_frame_table", "write", GAME);
    return {
        {"fcntl", file_kind::game, BEFORE, {write, restored("close")}},
        {"fcntl", file_kind::folder, BEFORE, {write}},
        {"fstat",
         file_kind::game,
         BEFORE,
         {must("write_frame_table", "read", GAME), write, restored("flush")}},
        {"fstat",
         file_kind::journal,
         BEFORE,
         {must("write_frame_table", "read", GAME), write, restored("flush")}},
        // The journal is flushed once whole, and again once made void.
        {"fsync", file_kind::journal, BEFORE, {flush, restored("flush")}},
        {"fsync", file_kind::folder, BEFORE, {flush, restored("flush")}},
        {"fsync", file_kind::game, BEFORE, {restored("flush")}},
        {"fsync", file_kind::folder, AFTER, {restored("flush"), VOID_NAME}},
        {"fstat", file_kind::journal, AFTER, {VOID_NAME}},
        {"unlink", file_kind::journal, AFTER, {VOID_NAME}},
        {"close", file_kind::journal, "", {JOURNAL}},
        {"close", file_kind::game, BEFORE, {restored("close")}},
        {"unlink", file_kind::journal, BEFORE, {restored("flush")}},
    };
}

static file_rows joined(std::initializer_list<file_rows> parts)
{
    file_rows all;
    for (const file_rows& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

static const std::vector<outcome> GAME_LOCKS = {TABLE_LOCK, NAMES_LOCK};

static const file_rows RT_MATRIX =
    joined({game_read(GAME_LOCKS), replacing("write_text_file", "T.FRT")});
static const file_rows RB_MATRIX =
    joined({game_read({TABLE_LOCK}), replacing("write_bin_file", "T.FRB")});
static const file_rows CT_MATRIX =
    joined({game_read({}), patch_read("read_text_file", "T.FRT"),
            replacing("write_bin_file", "U.FRB")});
static const file_rows CB_MATRIX =
    joined({game_read({NAMES_LOCK}), patch_read("read_bin_file", "U.FRB"),
            replacing("write_text_file", "T.FRT")});
static const file_rows RT_IN_PLACE_MATRIX =
    joined({game_read(GAME_LOCKS), in_place("write_text_file", "T.FRT")});
static const file_rows PT_MATRIX =
    joined({game_read({TABLE_LOCK}), patch_read("read_text_file", "T.FRT"),
            patching()});
// The binary patch is read whole before the game file is locked to write.
static const file_rows PB_MATRIX =
    joined({game_read({must("write_frame_table", "lock", GAME)}),
            patch_read("read_bin_file", "T.FRB"), patching()});

// The rows that hold for every command.
static const file_rows EVERY_COMMAND = [] {
    file_rows rows;
    for (const char* call : {"read", "pread", "write", "pwrite", "ftruncate"})
        rows.push_back({call, file_kind::any, "", {FAILS}});
    for (const char* call : RETRIED_CALLS)
        rows.push_back({call, file_kind::any, "", {RETRIED}, EINTR});
    return rows;
}();

// Each case's fault matrix, by the case's name.
static const std::pair<const char*, const file_rows*> MATRICES[] = {
    {"rt", &RT_MATRIX},
    {"rt_condensed", &RT_MATRIX},
    {"rt_in_place", &RT_IN_PLACE_MATRIX},
    {"rb", &RB_MATRIX},
    {"pt", &PT_MATRIX},
    {"pb", &PB_MATRIX},
    {"ct", &CT_MATRIX},
    {"cb", &CB_MATRIX},
    {"e", &RT_MATRIX},
    {"e_new", &RT_MATRIX},
};

static const file_rows* matrix_of(const command_case& c)
{
    for (const auto& [name, matrix] : MATRICES)
        if (c.name == name)
            return matrix;
    return nullptr;
}

// The kind of the file that a run of `c` names `name` ("/": a folder).
static file_kind kind_of(const command_case& c, const std::string& name)
{
    if (name == "/")
        return file_kind::folder;
    if (name == GAME)
        return file_kind::game;
    if (is_journal_file(name))
        return file_kind::journal;
    if (is_temp_name(name))
        return file_kind::temp;
    if (name == c.target)
        return file_kind::target;
    for (const auto& [of, link, to] : LINKS)
        if (c.name == of && name == link)
            return file_kind::target;
    if (name == c.input)
        return file_kind::input;
    return file_kind::other;
}

static const char* const KIND_NAMES[] = {
    "any file",         "the game file",      "the patch file read",
    "the file written", "the temporary file", "a journal",
    "a folder",         "another file"};

// The rows of the fault matrix that judge the failure of a call that
// touched a file of kind `k` in `phase`: those for the very error and
// set-up before those for any, those for the very file and phase before
// those for any. A run that fails with no such set-up but "unlink:5" has
// none: its own failure to remove what it made changes how it ends.
static std::vector<const matrix_row*> rows_of(const command_case& c,
                                              const fault& f, file_kind k,
                                              const std::string& phase)
{
    std::vector<const matrix_row*> found;
    int best = -1;
    for (const auto* rows : {matrix_of(c), &EVERY_COMMAND})
        for (const matrix_row& row : *rows) {
            if (std::string(row.call) != f.call ||
                (row.file != k && row.file != file_kind::any) ||
                (*row.phase != '\0' && row.phase != phase) ||
                (row.error != f.error && row.error != 0) ||
                (*row.always != '\0' && std::string(row.always) != f.always))
                continue;
            int score = (row.error != 0 ? 8 : 0) + (*row.always ? 4 : 0) +
                        (row.file != file_kind::any ? 2 : 0) +
                        (*row.phase != '\0' ? 1 : 0);
            if (score > best)
                found.clear();
            if (score >= best) {
                best = score;
                found.push_back(&row);
            }
        }
    return found;
}

// The line of a failed run's standard error that ended it: the last, after
// what it undid.
static std::string last_line(const std::string& err)
{
    std::size_t from = err.size() < 2 ? 0 : err.rfind('\n', err.size() - 2);
    return err.substr(from == std::string::npos ? 0 : from + 1);
}

static bool matches(const outcome& o, const run_result& r)
{
    if (!o.fails)
        return r.status == 0;
    return r.status == 255 && (o.error.empty() || last_line(r.err) == o.error);
}

std::string against_matrix(const command_case& c, const fault& f,
                           const std::string& failed, const run_result& r)
{
    std::string name = failed.substr(0, failed.rfind(' '));
    std::string phase = failed.substr(failed.rfind(' ') + 1);
    phase.pop_back();  // the line break
    file_kind k = kind_of(c, name);
    std::string where = std::string(" on ") + KIND_NAMES[static_cast<int>(k)] +
                        " (" + name + ") " + phase + " the commit";
    std::vector<const matrix_row*> rows = rows_of(c, f, k, phase);
    if (rows.empty())
        return "a failure" + where + " that the fault matrix lacks: status " +
               std::to_string(r.status) + ", " + r.err;
    std::string want;
    for (const matrix_row* row : rows)
        for (const outcome& o : row->ends) {
            if (matches(o, r))
                return "";
            want += o.fails ? " or fail with " + o.error
                            : std::string(" or go on (") + o.why + ")";
        }
    return "status " + std::to_string(r.status) + ", " + r.err + where +
           ", where the run must" + want.substr(3);
}

bool has_matrix(const command_case& c)
{
    return matrix_of(c) != nullptr;
}

bool matrix_judges(const command_case& c, const fault& f)
{
    bool judged = false;
    for (const auto* rows : {matrix_of(c), &EVERY_COMMAND})
        for (const matrix_row& row : *rows)
            judged = judged || (std::string(row.call) == f.call &&
                                (row.error == 0 || row.error == f.error));
    return judged;
}
