/*
 * Builds the input texts and expected values for testing how a catalog is read from JSON. Two
 * small builders turn literals into identities and catalogs, and two functions return the tables:
 * one pairs a text with the catalog it must yield, the other lists texts that must fail. A call
 * builds a new vector, so callers share no state. The tables mark both sides of a limit: an inode
 * of 18446744073709551615 is accepted, while 18446744073709551616 is refused.
 */
#pragma once
// The catalog reader's tables of cases: the unit test checks each answer, and the fuzz harness
// starts its corpus from the same texts.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "recorder/catalog.h"

namespace dp::recorder::test {

// Takes the inode first, the reverse of the order in FileIdentity, so that the creation time can
// be left out. identity(5) therefore means inode 5 with no creation time, which is what a null or
// absent "created" must read as.
inline FileIdentity identity(std::uint64_t inode, std::optional<FileTime> created = std::nullopt) {
    return FileIdentity{created, inode};
}

// An empty optional as folder is the expected result both for "folder":null and for a text with no
// folder key. The files come as a plain list of pairs, so a case can write them in braces and in
// an order of its own.
inline Catalog catalog(std::optional<std::string> folder,
                       std::vector<std::pair<std::string, FileIdentity>> files = {}) {
    Catalog out;
    out.folder = std::move(folder);
    // When two paths in the list compare equal, insert_or_assign keeps the key already in the map
    // and replaces only its identity. That is the same rule the repeated-path cases ask of the
    // reader.
    for (auto& [path, id] : files) out.files.insert_or_assign(path, id);
    return out;
}

// Serves as an inode and as a seconds count, since both are tested up to the top of the unsigned
// 64-bit range. The nanoseconds beside it stop at 999999999, because a full second is carried
// over.
inline constexpr std::uint64_t kMax64 = UINT64_MAX;

// One text that must parse; `what` is printed when the check fails, so it should tell the case
// apart from its neighbours.
struct CatalogReadCase {
    const char* what;
    std::string text;
    // The test compares this with == and then compares the keys in order as well, so the spelling
    // of each path matters and not only which file it means.
    Catalog expected;
};

// Every form the reader accepts, with the catalog it reads.
inline std::vector<CatalogReadCase> catalog_accepted_cases() {
    using namespace std::string_literals;
    // The value of "files" alone. The "identity object" case puts it between {"files": and a
    // closing brace, which gives a complete catalog text.
    const std::string with_one = R"({"/a.ts":{"created":null,"inode":5}})";
    return {
        {"minimal object", R"({"files":{}})", catalog(std::nullopt)},
        {"white space around and between tokens",
         " \t\r\n{ \"folder\" : null ,\n\"files\" : { } }\r\n ", catalog(std::nullopt)},
        {"folder as string", R"({"folder":"/data/tv","files":{}})", catalog("/data/tv")},
        {"keys in any order", R"({"files":{},"folder":"/x"})", catalog("/x")},
        {"array form", R"([null,{}])", catalog(std::nullopt)},
        {"array form with folder and spaces", R"( [ "/x" , {"/x/a.ts":[null,1]} ] )",
         catalog("/x", {{"/x/a.ts", identity(1)}})},
        {"unknown top-level keys of every kind are skipped",
         R"({"a":1,"b":-2.5e-3,"c":[true,false,null,"s",{"k":{}}],"d":{},"e":[],"files":{}})",
         catalog(std::nullopt)},
        {"skipped numbers need only be well formed",
         R"({"x":1e400,"y":-99999999999999999999999999,"z":0.0E+0,"files":{}})",
         catalog(std::nullopt)},
        {"skipped string values may hold lone surrogate escapes",
         R"({"x":"\ud800","y":["\udc00x"],"files":{}})", catalog(std::nullopt)},
        {"skipped string values need not be UTF-8", "{\"x\":\"\xFF\xC0\",\"files\":{}}",
         catalog(std::nullopt)},
        {"skipped objects may repeat keys", R"({"x":{"k":1,"k":2},"files":{}})",
         catalog(std::nullopt)},
        {"identity object", "{\"files\":" + with_one + "}",
         catalog(std::nullopt, {{"/a.ts", identity(5)}})},
        {"identity without created", R"({"files":{"/a.ts":{"inode":5}}})",
         catalog(std::nullopt, {{"/a.ts", identity(5)}})},
        {"unknown identity keys are skipped",
         R"({"files":{"/a.ts":{"x":[[{}]],"inode":5,"y":"z","created":[1,2]}}})",
         catalog(std::nullopt, {{"/a.ts", identity(5, FileTime{1, 2})}})},
        {"identity array form", R"({"files":{"/a.ts":[null,7]}})",
         catalog(std::nullopt, {{"/a.ts", identity(7)}})},
        {"created object in either order",
         R"({"files":{"/a.ts":[{"nanos_since_epoch":2,"secs_since_epoch":1},7]}})",
         catalog(std::nullopt, {{"/a.ts", identity(7, FileTime{1, 2})}})},
        {"created array form",
         R"({"files":{"/a.ts":{"created":[1769889600,250000000],"inode":9}}})",
         catalog(std::nullopt, {{"/a.ts", identity(9, FileTime{1769889600, 250000000})}})},
        {"nanoseconds carry into seconds", R"({"files":{"/a.ts":[[1,2500000000],1]}})",
         catalog(std::nullopt, {{"/a.ts", identity(1, FileTime{3, 500000000})}})},
        {"largest nanosecond count", R"({"files":{"/a.ts":[[0,4294967295],1]}})",
         catalog(std::nullopt, {{"/a.ts", identity(1, FileTime{4, 294967295})}})},
        {"largest values that fit",
         R"({"files":{"/a.ts":[[18446744073709551615,999999999],18446744073709551615]}})",
         catalog(std::nullopt, {{"/a.ts", identity(kMax64, FileTime{kMax64, 999999999})}})},
        {"a carry up to the largest second",
         R"({"files":{"/a.ts":[[18446744073709551614,1000000000],0]}})",
         catalog(std::nullopt, {{"/a.ts", identity(0, FileTime{kMax64, 0})}})},
        {"repeated path: later identity wins", R"({"files":{"/a.ts":[null,1],"/a.ts":[null,2]}})",
         catalog(std::nullopt, {{"/a.ts", identity(2)}})},
        {"equal paths by components keep the first key form",
         R"({"files":{"/a/b.ts":[null,1],"/x.ts":[null,3],"/a//b.ts":[null,2],"/a/./b.ts/":[null,4]}})",
         catalog(std::nullopt, {{"/a/b.ts", identity(4)}, {"/x.ts", identity(3)}})},
        {"escapes in strings",
         R"({"folder":"\"\\\/\b\f\n\r\t\u0041\u00e9\u20AC\ud83d\ude00","files":{}})",
         catalog("\"\\/\b\f\n\r\tA\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80")},
        {"escaped key names", R"({"fol\u0064er":"/x","\u0066iles":{}})", catalog("/x")},
        {"raw UTF-8 and DEL in a path", "{\"files\":{\"/tv/\xC3\xA9\x7F.ts\":[null,1]}}",
         catalog(std::nullopt, {{"/tv/\xC3\xA9\x7F.ts", identity(1)}})},
        {"escaped NUL in a path", R"({"folder":"/a\u0000b","files":{}})", catalog("/a\0b"s)},
    };
}

// Carries no expected value: a refused text yields no catalog, and the test compares the error
// with a single shared constant.
struct CatalogRefusedCase {
    const char* what;
    // Must be a std::string with its own length, because some texts contain NUL. The "trailing
    // NUL" text is 13 bytes; read as a C string it would end after 12 and become the accepted
    // minimal object.
    std::string text;
};

// Texts the reader refuses, each with the one unreadable-catalog sentence.
inline std::vector<CatalogRefusedCase> catalog_refused_cases() {
    using namespace std::string_literals;
    return {
        {"empty file", ""},
        {"white space only", " \n"},
        {"empty object", "{}"},
        {"object without files", R"({"folder":null})"},
        {"not an object or array", "null"},
        {"a string", R"("files")"},
        {"empty array", "[]"},
        {"array of one", "[null]"},
        {"array of three", "[null,{},1]"},
        {"array with trailing comma", "[null,{},]"},
        {"files null", R"({"files":null})"},
        {"files array", R"({"files":[]})"},
        {"files null in array form", "[null,null]"},
        {"folder number", R"({"folder":1,"files":{}})"},
        {"folder boolean", R"({"folder":true,"files":{}})"},
        {"folder object", R"({"folder":{},"files":{}})"},
        {"folder array", R"({"folder":["/x"],"files":{}})"},
        {"repeated files", R"({"files":{},"files":{}})"},
        {"repeated folder", R"({"folder":null,"folder":"/x","files":{}})"},
        {"repeated unknown key", R"({"x":1,"x":1,"files":{}})"},
        {"repeated key through an escape", R"({"files":{},"fil\u0065s":{}})"},
        {"identity null", R"({"files":{"/a.ts":null}})"},
        {"identity number", R"({"files":{"/a.ts":5}})"},
        {"identity without inode", R"({"files":{"/a.ts":{"created":null}}})"},
        {"identity repeated inode", R"({"files":{"/a.ts":{"inode":1,"inode":1}}})"},
        {"identity repeated created",
         R"({"files":{"/a.ts":{"created":null,"created":null,"inode":1}}})"},
        {"identity repeated unknown key", R"({"files":{"/a.ts":{"x":0,"x":0,"inode":1}}})"},
        {"identity array of one", R"({"files":{"/a.ts":[null]}})"},
        {"identity array of three", R"({"files":{"/a.ts":[null,1,2]}})"},
        {"identity array swapped", R"({"files":{"/a.ts":[1,null]}})"},
        {"created with another key",
         R"({"files":{"/a.ts":[{"secs_since_epoch":1,"nanos_since_epoch":2,"x":0},1]}})"},
        {"created without nanoseconds", R"({"files":{"/a.ts":[{"secs_since_epoch":1},1]}})"},
        {"created without seconds", R"({"files":{"/a.ts":[{"nanos_since_epoch":1},1]}})"},
        {"created empty object", R"({"files":{"/a.ts":[{},1]}})"},
        {"created repeated key",
         R"({"files":{"/a.ts":[{"secs_since_epoch":1,"secs_since_epoch":1,"nanos_since_epoch":2},1]}})"},
        {"created array of one", R"({"files":{"/a.ts":[[1],1]}})"},
        {"created array of three", R"({"files":{"/a.ts":[[1,2,3],1]}})"},
        {"created number", R"({"files":{"/a.ts":[1,1]}})"},
        {"created string", R"({"files":{"/a.ts":["1",1]}})"},
        {"negative inode", R"({"files":{"/a.ts":[null,-1]}})"},
        {"negative zero", R"({"files":{"/a.ts":[null,-0]}})"},
        {"fraction", R"({"files":{"/a.ts":[null,1.0]}})"},
        {"fraction below one", R"({"files":{"/a.ts":[null,0.5]}})"},
        {"exponent", R"({"files":{"/a.ts":[null,1e2]}})"},
        {"upper-case exponent", R"({"files":{"/a.ts":[null,1E2]}})"},
        {"leading zero", R"({"files":{"/a.ts":[null,01]}})"},
        {"inode past 64 bits", R"({"files":{"/a.ts":[null,18446744073709551616]}})"},
        {"inode far past 64 bits", R"({"files":{"/a.ts":[null,99999999999999999999999]}})"},
        {"seconds past 64 bits", R"({"files":{"/a.ts":[[18446744073709551616,0],1]}})"},
        {"nanoseconds past 32 bits", R"({"files":{"/a.ts":[[0,4294967296],1]}})"},
        {"carry past the largest second",
         R"({"files":{"/a.ts":[[18446744073709551615,1000000000],1]}})"},
        {"negative nanoseconds", R"({"files":{"/a.ts":[[1,-1],1]}})"},
        {"inode as string", R"({"files":{"/a.ts":[null,"5"]}})"},
        {"inode null", R"({"files":{"/a.ts":{"inode":null}}})"},
        {"inode boolean", R"({"files":{"/a.ts":[null,true]}})"},
        {"trailing word", R"({"files":{}}x)"},
        {"second value", R"({"files":{}}{})"},
        {"trailing comma after value", R"({"files":{}},)"},
        {"trailing NUL", "{\"files\":{}}\0"s},
        {"NUL then more", "{\"files\":{}}\0{}"s},
        {"byte-order mark", "\xEF\xBB\xBF{\"files\":{}}"},
        {"form feed is not white space", "\f{\"files\":{}}"},
        {"vertical tab is not white space", "{\"files\":{}}\v"},
        {"no-break space is not white space", "\xC2\xA0{\"files\":{}}"},
        {"object trailing comma", R"({"files":{},})"},
        {"missing colon", R"({"files" {}})"},
        {"missing comma", R"({"folder":null "files":{}})"},
        {"single quotes", "{'files':{}}"},
        {"comment", "{/*c*/\"files\":{}}"},
        {"unclosed object", R"({"files":{})"},
        {"unclosed string", R"({"files":{"/a.ts)"},
        {"bare key", "{files:{}}"},
        {"misspelt literal", R"({"folder":nul,"files":{}})"},
        {"literal with tail", R"({"folder":nullx,"files":{}})"},
        {"capitalised literal", R"({"x":True,"files":{}})"},
        {"raw tab in a path", "{\"folder\":\"/a\tb\",\"files\":{}}"},
        {"raw line feed in a key", "{\"files\":{\"/a\n.ts\":[null,1]}}"},
        {"raw unit separator in a skipped value", "{\"x\":\"\x1F\",\"files\":{}}"},
        {"raw NUL in a skipped key", "{\"x\":{\"a\0\":1},\"files\":{}}"s},
        {"invalid UTF-8 in folder", "{\"folder\":\"/\xFF\",\"files\":{}}"},
        {"invalid UTF-8 in a path key", "{\"files\":{\"/\xC3.ts\":[null,1]}}"},
        {"invalid UTF-8 in an unknown key", "{\"\xFE\":1,\"files\":{}}"},
        {"invalid UTF-8 in a key inside a skipped value", "{\"x\":{\"\xFE\":1},\"files\":{}}"},
        {"overlong encoding", "{\"folder\":\"\xC0\xAF\",\"files\":{}}"},
        {"encoded surrogate", "{\"folder\":\"\xED\xA0\x80\",\"files\":{}}"},
        {"code point past U+10FFFF", "{\"folder\":\"\xF4\x90\x80\x80\",\"files\":{}}"},
        {"truncated sequence at a quote", "{\"folder\":\"\xE2\x82\",\"files\":{}}"},
        {"lone high surrogate escape", R"({"folder":"\ud800","files":{}})"},
        {"lone low surrogate escape", R"({"folder":"\udc00","files":{}})"},
        {"high surrogate before a plain escape", R"({"folder":"\ud800\u0041","files":{}})"},
        {"high surrogate before text", R"({"folder":"\ud800x","files":{}})"},
        {"two high surrogates", R"({"folder":"\ud800\ud800","files":{}})"},
        {"lone surrogate in a path key", R"({"files":{"\udfff":[null,1]}})"},
        {"lone surrogate in an unknown key", R"({"\ud800":1,"files":{}})"},
        {"unknown escape", R"({"folder":"\x41","files":{}})"},
        {"short unicode escape", R"({"folder":"\u41","files":{}})"},
        {"non-hex unicode escape", R"({"folder":"\u00G1","files":{}})"},
        {"bad escape in a skipped value", R"({"x":"\q","files":{}})"},
        {"unbalanced skipped value", R"({"x":[[{}],"files":{}})"},
        {"mismatched brackets in a skipped value", R"({"x":[{]},"files":{}})"},
        {"malformed number in a skipped value", R"({"x":1.,"files":{}})"},
        {"bare minus in a skipped value", R"({"x":-,"files":{}})"},
        {"plus sign in a skipped value", R"({"x":+1,"files":{}})"},
        {"exponent without digits in a skipped value", R"({"x":1e+,"files":{}})"},
        {"skipped object with a bare key", R"({"x":{a:1},"files":{}})"},
        {"skipped object missing a value", R"({"x":{"a":},"files":{}})"},
    };
}

}  // namespace dp::recorder::test
