/*
 * Checks the scanner that walks a directory for SKILL.md files and builds an Index. It covers
 * fields derived from paths, which files count and their byte order, frontmatter splitting and
 * reading, directory hashing, merging of metadata and history, attribution, dependency detection,
 * team grouping, totals and JSON output. Most tests write files into a TempDir and call scan(), a
 * wrapper over ScanWithMeta. The dependency and frontmatter tests compare a fast implementation
 * with a plain one on listed, generated and sample-catalog input. Tests that set the author roster
 * with replaceRoster reset it at the end, because the roster is state shared across tests.
 */
#include "skill.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "people.h"
#include "tempdir.h"
#include "text.h"

namespace fs = std::filesystem;

namespace {

// A scratch directory removed with everything below it.
std::string skillFile(const std::string& name, const std::string& desc, const std::string& body = "\nbody\n") {
  // For example, skillFile("n", "d") gives "---\nname: n\ndescription: d\n---\nbody\n". The
  // default body starts with the newline that ends the closing dashes, and body lengths below
  // count that newline.
  return "---\nname: " + name + "\ndescription: " + desc + "\n---" + body;
}

// Long enough that no description.tooShort issue fires; in Totals, the word "short" is what
// triggers that rule.
const std::string kGoodDesc = "Turns meeting notes into a tidy summary with actions and owners.";

std::shared_ptr<Index> scan(const TempDir& d, const MetaMap* meta = nullptr, const HistoryMap* history = nullptr) {
  auto r = ScanWithMeta(d.str(), meta, history);
  // A failed scan is reported here, but an empty Index is returned so the caller's own checks
  // still run and fail visibly.
  EXPECT_TRUE(r.has_value());
  return r ? *r : std::make_shared<Index>();
}

// Linear search by Rel; returns nullptr when no skill has that directory.
const Skill* find(const Index& idx, const std::string& rel) {
  for (const auto& s : idx.Skills)
    if (s->Rel == rel) return s.get();
  return nullptr;
}

std::vector<std::string> rules(const Skill& s) {
  std::vector<std::string> out;
  for (const auto& i : s.Issues) out.push_back(i.Rule);
  return out;
}

std::vector<std::string> rels(const Index& idx) {
  std::vector<std::string> out;
  for (const auto& s : idx.Skills) out.push_back(s->Rel);
  return out;
}

// Sets only the fields that dependency resolution reads. DirName is the last path segment, so
// "t/c/pdf-report" gives "pdf-report", and an empty name falls back to it.
std::shared_ptr<Skill> bodySkill(const std::string& rel, const std::string& name, const std::string& body) {
  auto s = std::make_shared<Skill>();
  s->Rel = rel;
  s->DirName = rel.substr(rel.rfind('/') + 1);
  s->Name = name.empty() ? s->DirName : name;
  s->body = body;
  return s;
}

}  // namespace

TEST(Scan, LayoutFields) {
  TempDir d;
  struct Case {
    std::string file;
    std::string rel, team, category, dirName;
    int depth;
    bool isSub, isCopy;
  };
  // Rel is the directory holding SKILL.md, "." at the root. Team is the first segment, and
  // Category is the second when Rel has three or more segments, otherwise the unclassified label.
  // Depth counts Rel's segments, with the root counting as 1. The depth-4 skill below
  // team/cat/skill is marked sub. A leading ".agents" marks a copy; "agents" without the dot does
  // not.
  const Case cases[] = {
      {"team/cat/skill/SKILL.md", "team/cat/skill", "team", "cat", "skill", 3, false, false},
      {"team/solo/SKILL.md", "team/solo", "team", "(未分类)", "solo", 2, false, false},
      {"SKILL.md", ".", ".", "(未分类)", ".", 1, false, false},
      {"team/cat/skill/part/SKILL.md", "team/cat/skill/part", "team", "cat", "part", 4, true, false},
      {".agents/skills/x/SKILL.md", ".agents/skills/x", ".agents", "skills", "x", 3, false, true},
      {".agents/y/SKILL.md", ".agents/y", ".agents", "(未分类)", "y", 2, false, true},
      {"agents/c/z/SKILL.md", "agents/c/z", "agents", "c", "z", 3, false, false},
  };
  for (const auto& c : cases) d.write(c.file, skillFile("n", kGoodDesc));
  auto idx = scan(d);
  ASSERT_EQ(idx->Skills.size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Skill* s = find(*idx, c.rel);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Team, c.team);
    EXPECT_EQ(s->Category, c.category);
    EXPECT_EQ(s->DirName, c.dirName);
    EXPECT_EQ(s->Depth, c.depth);
    EXPECT_EQ(s->IsSub, c.isSub);
    EXPECT_EQ(s->IsCopy, c.isCopy);
  }
  // For a plain directory, Repo is the root path and no commit is known.
  EXPECT_EQ(idx->Repo, d.str());
  EXPECT_EQ(idx->Commit, "");
}

TEST(Scan, OnlySkillFilesOutsideGitDirectories) {
  TempDir d;
  d.write("t/c/keep/SKILL.md", skillFile("keep", kGoodDesc));
  d.write(".git/c/s/SKILL.md", skillFile("a", kGoodDesc));
  d.write("t/.git/s/SKILL.md", skillFile("b", kGoodDesc));
  d.write("t/c/keep/.git/SKILL.md", skillFile("c", kGoodDesc));
  d.write("t/c/lower/skill.md", skillFile("d", kGoodDesc));
  d.write("t/c/dirnamed/SKILL.md/SKILL.md", skillFile("e", kGoodDesc));
  d.write("t/c/.gitkeep/s/SKILL.md", skillFile("f", kGoodDesc));
  // Links to directories are not followed, a dangling SKILL.md cannot be read.
  d.symlink(d.str() + "/t/c/keep", "t/c/linked");
  d.symlink(d.str() + "/nowhere", "t/c/dangling/SKILL.md");
  auto idx = scan(d);
  // Only a name of exactly SKILL.md counts, in that case. Any path through a directory named .git
  // is skipped, while .gitkeep is not. A directory called SKILL.md that holds one still counts.
  // "linked" does not duplicate keep because directory links are not followed.
  EXPECT_EQ(rels(*idx), (std::vector<std::string>{"t/c/.gitkeep/s", "t/c/dirnamed/SKILL.md", "t/c/keep"}));
}

TEST(Scan, MissingRootGivesEmptyIndex) {
  // A root that does not exist gives an empty Index, not an error.
  auto r = ScanWithMeta("/nonexistent/tolvane/cache", nullptr, nullptr);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE((*r)->Skills.empty());
  // Empty skills and teams are written as null, and every total is zero.
  EXPECT_EQ(encodeJSON(toJSON(**r)), R"({"repo":"/nonexistent/tolvane/cache","commit":"","skills":null,"teams":null,)"
                                     R"("stats":{"total":0,"sub":0,"copies":0,"blocked":0,"warned":0,"depEdge":0}})");
}

TEST(Scan, SortedByRelBytes) {
  TempDir d;
  for (const char* f : {"team/b/x/SKILL.md", "team/a/x/SKILL.md", "Zed/c/s/SKILL.md", ".agents/s/k/SKILL.md",
                        "team/a-b/x/SKILL.md", "team/a/x-y/SKILL.md"})
    d.write(f, skillFile("x", kGoodDesc));
  auto idx = scan(d);
  // Plain byte order: '.' (0x2E) comes before 'Z' (0x5A) and 't', and '-' (0x2D) before '/'
  // (0x2F). So "team/a-b/x" comes before "team/a/x", which comes before its extension
  // "team/a/x-y".
  EXPECT_EQ(rels(*idx),
            (std::vector<std::string>{".agents/s/k", "Zed/c/s", "team/a-b/x", "team/a/x", "team/a/x-y", "team/b/x"}));
}

TEST(Frontmatter, Split) {
  struct Case {
    std::string text, front, body;
    bool found;
  };
  // The opening "---" must be the first bytes. The front is the text after it up to a line
  // starting with "---", with neither run of dashes included, and CRLF becomes LF in both parts.
  // Extra dashes on the opening line go into the front; extra dashes on the closing line, or text
  // after it on the same line, go into the body. With no closing line, a leading BOM or no
  // opening, found is false and the body is the whole text: CRLF is still folded, but a lone CR is
  // kept.
  const Case cases[] = {
      {"---\nname: a\n---\nbody", "\nname: a", "\nbody", true},
      {"---\r\nname: a\r\n---\r\nbody\r\n", "\nname: a", "\nbody\n", true},
      {"---\n---\n", "", "\n", true},
      {"----\nx\n---", "-\nx", "", true},
      {"---\nname: a\n---x rest", "\nname: a", "x rest", true},
      {"---\nname: a\n----\n", "\nname: a", "-\n", true},
      {"---", "", "---", false},
      {"---\nname: a\n", "", "---\nname: a\n", false},
      {"\xEF\xBB\xBF---\nname: a\n---\n", "", "\xEF\xBB\xBF---\nname: a\n---\n", false},
      {"--", "", "--", false},
      {"", "", "", false},
      {"text\n---\nmore", "", "text\n---\nmore", false},
      {"a\r\rb\r\n", "", "a\r\rb\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Split s = splitFrontmatter(c.text);
    EXPECT_EQ(s.found, c.found);
    EXPECT_EQ(s.front, c.front);
    EXPECT_EQ(s.body, c.body);
  }
}

TEST(Frontmatter, ReadKeys) {
  struct Case {
    std::string yaml;
    Frontmatter want;
  };
  // Only name, description, team, author and version are taken. Scalars keep their written text
  // ("123", "true", "0x10"). The null forms and an empty value give "". Other keys may hold
  // collections freely. A block literal keeps its final newline, quoting allows colons and edge
  // spaces, and aliases resolve to their anchor's text.
  const Case cases[] = {
      {"", {}},
      {"\n# only a comment\n", {}},
      {"\nname: pdf-tool\ndescription: Reads PDFs\nteam: docs\nauthor: zhaolei\nversion: 1.2\n",
       {"pdf-tool", "Reads PDFs", "docs", "zhaolei", "1.2"}},
      {"\nname: 123\ndescription: true\nversion: 0x10\n", {"123", "true", "", "", "0x10"}},
      {"\nname: ~\ndescription: null\nteam:\n", {}},
      {"\nname: x\nother: [1, 2]\nnested: {a: b}\n", {"x", "", "", "", ""}},
      {"\ndescription: |\n  line one\n  line two\n", {"", "line one\nline two\n", "", "", ""}},
      {"\ndescription: \"use when: quoted\"\n", {"", "use when: quoted", "", "", ""}},
      {"\nname: &a shared\nteam: *a\n", {"shared", "", "shared", "", ""}},
      {"\nname: '  padded  '\n", {"  padded  ", "", "", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto r = readFrontmatter(c.yaml);
    // error().msg is read only on failure, when has_value() is false.
    ASSERT_TRUE(r.has_value()) << r.error().msg;
    EXPECT_EQ(r->name, c.want.name);
    EXPECT_EQ(r->description, c.want.description);
    EXPECT_EQ(r->team, c.want.team);
    EXPECT_EQ(r->author, c.want.author);
    EXPECT_EQ(r->version, c.want.version);
  }
}

TEST(Frontmatter, ReaderErrors) {
  // The failures: an unquoted ": " inside a value, a collection under one of the five keys, text
  // that is not a mapping, a top-level sequence, an unclosed flow list, tab indentation, and an
  // alias without an anchor.
  const std::string cases[] = {
      "\nname: x\ndescription: use when: the user asks\n",
      "\nname: [a, b]\n",
      "\ndescription:\n  k: v\n",
      "\nversion:\n  - 1\n",
      "\njust some text\n",
      "\n- a\n- b\n",
      "\nname: [a, b\n",
      "\nname: x\n\tdescription: y\n",
      "\nname: *missing\n",
  };
  for (const auto& yaml : cases) {
    SCOPED_TRACE(yaml);
    auto r = readFrontmatter(yaml);
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().msg.empty());
    // Messages must fit on one line; FrontmatterFields shows Scan embedding them in an issue
    // message.
    EXPECT_EQ(r.error().msg.find('\n'), std::string::npos);
  }
}

// The direct reader of flat frontmatter must give exactly what the YAML
// reader gives wherever it answers, and must leave every other form to it.
TEST(Frontmatter, DirectReaderAgreesWithYAML) {
  // The values cover plain and CJK text, scalars that look like numbers, booleans or nulls, every
  // quoting form, indicator characters at the start, comments, and characters with unusual or
  // invalid encodings.
  const std::vector<std::string> values = {"plain words",
                                           "中文说明：全角冒号",
                                           "a:b",
                                           "a#b",
                                           "x  y",
                                           "trailing   ",
                                           "123",
                                           "1.50",
                                           "true",
                                           "~",
                                           "null",
                                           "NULL",
                                           "Null",
                                           "",
                                           "\"quoted: with colon\"",
                                           "\"  padded  \"",
                                           "'single # not a comment'",
                                           "\"esc \\n\"",
                                           "'it''s'",
                                           "use when: colon space",
                                           "text # comment",
                                           "ends with:",
                                           "- dash",
                                           "[a, b]",
                                           "{a: b}",
                                           "&anchor v",
                                           "*alias",
                                           "!tag v",
                                           "|",
                                           ">",
                                           "%x",
                                           "@x",
                                           "`x`",
                                           "\"open",
                                           "'open",
                                           "\"a\" tail",
                                           "tab\there",
                                           "nbsp\u00a0end",
                                           "bom\ufeffin",
                                           "ls\u2028in",
                                           "bad\xff byte",
                                           "c1\xc2\x85nel",
                                           "?x",
                                           ":x",
                                           ",x",
                                           "#x",
                                           "0x1F",
                                           "2024-01-01",
                                           "-5",
                                           "é",
                                           "a\"b",
                                           "a'b",
                                           "'a\"b'",
                                           "\"a'b\""};
  // The shapes vary keys, blank lines, duplicate keys, indentation, continuation lines, spacing
  // around the colon, quoted keys and document markers.
  const std::vector<std::string> shapes = {
      "\nname: pdf-tool\ndescription: V\nauthor: zhaolei\n",
      "\ndescription: V\n",
      "\n# comment\n\nname: n\n\nversion: V\n",
      "\nteam: V\nother-key: V\nname_2: V\n",
      "   \nauthor: V",
      "\nname: a\nname: V\n",
      "\nname: V\n  continued\n",
      "\n name: V\n",
      "x\nname: V\n",
      "\nname : V\n",
      "\nname:V\n",
      "\n\"name\": V\n",
      "\nname: V\n...\n",
      "\n1name: V\n",
  };
  // Counts the combinations the direct reader took. Requiring more than 100 keeps a reader that
  // declines everything from passing.
  int direct = 0;
  for (const auto& shape : shapes) {
    for (const auto& v : values) {
      // Every "V" in the shape is replaced by the value; the shapes contain no other capital V.
      std::string yaml = replaceAll(shape, "V", v);
      SCOPED_TRACE(yaml);
      auto simple = readSimpleFrontmatter(yaml);
      // A declined input is left to the YAML reader and is not compared.
      if (!simple) continue;
      direct++;
      auto full = readFrontmatterYAML(yaml);
      ASSERT_TRUE(full.has_value()) << "the YAML reader refuses it: " << full.error().msg;
      EXPECT_EQ(simple->name, full->name);
      EXPECT_EQ(simple->description, full->description);
      EXPECT_EQ(simple->team, full->team);
      EXPECT_EQ(simple->author, full->author);
      EXPECT_EQ(simple->version, full->version);
    }
  }
  EXPECT_GT(direct, 100);
  // Forms the direct reader must take, so the fast path is the common one.
  for (const std::string yaml : {"\nname: pdf-tool\ndescription: \"Use when: the user asks\"\nversion: 1.0\n",
                                 "\nname: 中文\ndescription: 读取 PDF，提取表格\nauthor: 张三 <z@example.com>\n", ""}) {
    EXPECT_TRUE(readSimpleFrontmatter(yaml).has_value()) << yaml;
  }
  // Every frontmatter of the sample catalog reads the same both ways.
  for (const auto& e : fs::recursive_directory_iterator(std::string(TOLVANE_SOURCE_DIR) + "/examples/skills")) {
    if (e.path().filename() != "SKILL.md") continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Split sp = splitFrontmatter(text);
    if (!sp.found) continue;
    auto simple = readSimpleFrontmatter(sp.front);
    if (!simple) continue;
    auto full = readFrontmatterYAML(sp.front);
    ASSERT_TRUE(full.has_value()) << e.path();
    EXPECT_EQ(simple->name, full->name) << e.path();
    EXPECT_EQ(simple->description, full->description) << e.path();
    EXPECT_EQ(simple->author, full->author) << e.path();
  }
}

TEST(Scan, FrontmatterFields) {
  // The roster maps a handle to a display name. plain's author, written with other letter case and
  // a parenthetical note, still resolves to that name.
  replaceRoster({{"zhaolei", "赵磊"}});
  struct Case {
    std::string name, text;
    std::string wantName, wantDesc, wantAuthor, wantTeam;
    std::vector<std::string> wantRules;
    int bodyLen;
  };
  const std::string desc = kGoodDesc;
  // BodyLen counts the bytes after the closing dashes. "\nbody\n" is 6 with LF or CRLF (since CRLF
  // is folded), "\n" is 1 and "\nB" is 2. Without frontmatter the whole file is body: 8 + 1 + 20 =
  // 29 for bare and 4 + 11 = 15 for open. Name falls back to the directory name when it is missing
  // or when the YAML fails, as in colon, whose declared name is dropped along with every other
  // field.
  const Case cases[] = {
      {"plain",
       "---\nname: plain\ndescription: " + desc + "\nauthor: ZhaoLei (ops)\nteam: t\n---\nbody\n",
       "plain",
       desc,
       "赵磊",
       "t",
       {},
       6},
      {"crlf",
       "---\r\nname: crlf\r\ndescription: " + desc + "\r\nteam: t\r\n---\r\nbody\r\n",
       "crlf",
       desc,
       "",
       "t",
       {},
       6},
      {"noname", "---\ndescription: " + desc + "\n---\n", "noname", desc, "", "", {}, 1},
      {"empty", "---\n---\n", "empty", "", "", "", {"description.missing"}, 1},
      {"colon",
       "---\nname: colon-name\nauthor: x\ndescription: use when: asked\n---\nB",
       "colon",
       "",
       "",
       "",
       {"frontmatter.yaml", "description.missing"},
       2},
      {"bare",
       "# Title\n\nno frontmatter here\n",
       "bare",
       "",
       "",
       "",
       {"frontmatter.missing", "description.missing"},
       29},
      {"open", "---\nname: open\n", "open", "", "", "", {"frontmatter.missing", "description.missing"}, 15},
  };
  TempDir d;
  for (const auto& c : cases) d.write("t/c/" + c.name + "/SKILL.md", c.text);
  auto idx = scan(d);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Skill* s = find(*idx, "t/c/" + c.name);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Name, c.wantName);
    EXPECT_EQ(s->Description, c.wantDesc);
    EXPECT_EQ(s->Author, c.wantAuthor);
    EXPECT_EQ(s->DeclaredTeam, c.wantTeam);
    EXPECT_EQ(rules(*s), c.wantRules);
    EXPECT_EQ(s->BodyLen, c.bodyLen);
    EXPECT_EQ(s->BodyLen, static_cast<int>(s->body.size()));
  }
  const Skill* colon = find(*idx, "t/c/colon");
  ASSERT_NE(colon, nullptr);
  const Issue& i = colon->Issues.at(0);
  // A YAML failure is a block-level issue. Its message starts with the parse-failure prefix and
  // ends with the hint about an unquoted description that contains a colon.
  EXPECT_EQ(i.Level, "block");
  EXPECT_EQ(i.Msg.rfind("YAML 解析失败：", 0), 0u) << i.Msg;
  const std::string tail = "（常见原因：description 未加引号且含冒号）";
  EXPECT_EQ(i.Msg.substr(i.Msg.size() - tail.size()), tail);
  EXPECT_EQ(i.Msg.find('\n'), std::string::npos);
  const Skill* bare = find(*idx, "t/c/bare");
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(bare->Issues.at(0).Msg, "没有 frontmatter，agent 无法识别");
  // Reset so later tests see an empty roster.
  replaceRoster({});
}

TEST(HashDir, ExactBytes) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string hash;
    int64_t size;
    int count;
  };
  // Digests computed outside the program, e.g. printf 'SKILL.md\0''10\0''0123456789' | sha256sum.
  const Case cases[] = {
      {"only SKILL.md",
       {{"SKILL.md", "0123456789"}},
       "sha256:d318e182a778af4a81f3b4b71e2a924c690e8cbbf2a916073c32d39cb5fed275",
       10,
       1},
      {"empty directory", {}, "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", 0, 0},
      // "a.txt" sorts before "a/b" in byte order ("." < "/").
      {"byte order of paths",
       {{"a/b", "x"}, {"a.txt", "hi"}},
       "sha256:4fc5764a10708cb3683304fe31ac4bd9e5664f0f50c7ae50dfbe2b78756e4c04",
       3,
       2},
  };
  // Each case gets its own TempDir, so no files carry over between cases. size is the sum of file
  // bytes and files is their count, for example 1 + 2 = 3 bytes in the byte-order case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    for (const auto& [rel, content] : c.files) d.write(rel, content);
    auto h = hashDir(d.str());
    ASSERT_TRUE(h.has_value()) << h.error().msg;
    EXPECT_EQ(h->hash, c.hash);
    EXPECT_EQ(h->size, c.size);
    EXPECT_EQ(h->files, c.count);
  }
}

TEST(HashDir, WhatCounts) {
  TempDir a, b;
  a.write("SKILL.md", "same");
  b.write("SKILL.md", "same");
  auto base = hashDir(a.str());
  ASSERT_TRUE(base.has_value());
  // The same relative path and content give the same digest in two different directories, so the
  // root path does not enter the hash.
  EXPECT_EQ(base->hash, hashDir(b.str())->hash);

  // Hidden files, .git contents and nested skills all count.
  b.write(".hidden", "h");
  b.write(".git/HEAD", "ref");
  b.write("sub/SKILL.md", "nested");
  auto more = hashDir(b.str());
  ASSERT_TRUE(more.has_value());
  EXPECT_NE(more->hash, base->hash);
  // .hidden, .git/HEAD, sub/SKILL.md and SKILL.md make 4 files of 4 + 1 + 3 + 6 = 14 bytes.
  EXPECT_EQ(more->files, 4);
  EXPECT_EQ(more->size, 4 + 1 + 3 + 6);

  // A link to a file counts as the file it points to; dangling links and
  // link loops are passed over; links to directories are not entered.
  TempDir c;
  c.write("SKILL.md", "same");
  c.write("target", "0123");
  c.symlink("target", "link");
  c.symlink("missing", "dangling");
  c.symlink("loop2", "loop1");
  c.symlink("loop1", "loop2");
  c.mkdir("dir/inner");
  c.write("dir/inner/f", "12345");
  c.symlink(c.str() + "/dir", "dirlink");
  auto links = hashDir(c.str());
  ASSERT_TRUE(links.has_value());
  // SKILL.md, dir/inner/f, dirlink (stat follows: a directory's size), link, target.
  EXPECT_EQ(links->files, 5);

  // A missing directory is an error, not an empty digest.
  EXPECT_FALSE(hashDir(a.str() + "/absent").has_value());
}

TEST(Scan, SizeAndHashFromMetaOrDisk) {
  TempDir d;
  d.write("t/c/meta/SKILL.md", "0123456789");
  d.write("t/c/disk/SKILL.md", "0123456789");
  // Meta is looked up by the skill's exact Rel. t/c/meta takes its entry as given, even the zero
  // size and empty hash, while the entry for the parent t/c is not used for t/c/disk.
  MetaMap meta{{"t/c/meta", TreeMeta{0, 3, ""}}, {"t/c", TreeMeta{99, 9, "sha256:x"}}};
  auto idx = scan(d, &meta);
  const Skill* m = find(*idx, "t/c/meta");
  const Skill* disk = find(*idx, "t/c/disk");
  ASSERT_TRUE(m && disk);
  EXPECT_EQ(m->SizeBytes, 0);
  EXPECT_EQ(m->FileCount, 3);
  EXPECT_EQ(m->Hash, "");
  // With no meta entry, the directory is hashed on disk. The same 10-byte content gives the same
  // digest as the only-SKILL.md case in HashDir.ExactBytes.
  EXPECT_EQ(disk->SizeBytes, 10);
  EXPECT_EQ(disk->FileCount, 1);
  EXPECT_EQ(disk->Hash, "sha256:d318e182a778af4a81f3b4b71e2a924c690e8cbbf2a916073c32d39cb5fed275");
}

TEST(Scan, Attribution) {
  replaceRoster({{"tangning", "唐宁"}});
  TempDir d;
  d.write("t/c/both/SKILL.md", "---\nauthor: tangning\n---\n");
  d.write("t/c/commits/SKILL.md", "---\nname: commits\n---\n");
  d.write("t/c/author/SKILL.md", "---\nauthor: 郭芳（外包）\n---\n");
  // History is keyed by Rel and gives the last change time, the last changer and each
  // contributor's commit count. t/c/author has no entry, so its time is 0 and it has no
  // contributors.
  HistoryMap history{
      {"t/c/both", Commit{1700000000, "乙", {{"乙", 3}, {"丙", 3}, {"丁", 1}}}},
      {"t/c/commits", Commit{1600000000, "乙", {{"乙", 5}, {"丙", 2}}}},
  };
  auto idx = scan(d, nullptr, &history);
  struct Case {
    std::string rel, author, byline, modifiedBy;
    int64_t at;
    size_t contributors;
  };
  // A declared author goes through the roster, and a full-width parenthetical note after a name
  // not in the roster is dropped. Committers appear in the byline after a declared author; a skill
  // without an author is credited to a committer instead.
  const Case cases[] = {
      {"t/c/both", "唐宁", "唐宁（丙、乙等 提交）", "乙", 1700000000, 3},
      {"t/c/commits", "", "乙（提交人）", "乙", 1600000000, 2},
      {"t/c/author", "郭芳", "郭芳", "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    const Skill* s = find(*idx, c.rel);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Author, c.author);
    EXPECT_EQ(s->Byline, c.byline);
    EXPECT_EQ(s->ModifiedBy, c.modifiedBy);
    EXPECT_EQ(s->ModifiedAt, c.at);
    EXPECT_EQ(s->Contributors.size(), c.contributors);
  }
  // Equal counts are ranked by name bytes: 丙 (E4 B8 99) before 乙 (E4 B9 99).
  const Skill* both = find(*idx, "t/c/both");
  ASSERT_NE(both, nullptr);
  EXPECT_EQ(both->Contributors[0].Name, "丙");
  replaceRoster({});
}

TEST(Deps, Cases) {
  struct Case {
    std::string name;
    std::vector<std::shared_ptr<Skill>> skills;
    std::vector<std::vector<std::string>> want;  // per skill
  };
  // The rules shown: another skill's name or directory name counts when it occurs as a byte
  // substring of the body, case-sensitive and with no word boundaries. It must be at least seven
  // bytes, so six-byte "pdf-ab" and the two-character CJK name (6 bytes) are ignored, while three
  // characters (9 bytes) count. A skill's own name and directory name never count. Each dependency
  // is listed once, in sorted order, and copies under .agents are candidates.
  const Case cases[] = {
      {"self mention and repeats",
       {bodySkill("t/c/pdf-report", "", "pdf-report uses csv-clean twice: csv-clean"),
        bodySkill("t/c/csv-clean", "", "nothing here")},
       {{"csv-clean"}, {}}},
      {"six bytes are never candidates",
       {bodySkill("t/c/pdf-ab", "", "x"), bodySkill("t/c/reader", "", "calls pdf-ab and pdf-abc")},
       {{}, {}}},
      {"no word boundaries",
       {bodySkill("t/c/pdf-report", "", "x"), bodySkill("t/c/user", "", "see pdf-report-extra")},
       {{}, {"pdf-report"}}},
      {"name and directory name both match",
       {bodySkill("t/c/doc-writer-next", "doc-writer", "x"), bodySkill("t/c/caller", "", "use doc-writer-next")},
       {{}, {"doc-writer", "doc-writer-next"}}},
      {"own directory name is not a dependency",
       {bodySkill("t/c/doc-writer-next", "doc-writer", "doc-writer-next and doc-writer")},
       {{}}},
      {"case-sensitive, sorted",
       {bodySkill("t/c/zeta-tool", "", "x"), bodySkill("t/c/alpha-tool", "", "x"),
        bodySkill("t/c/main", "", "ZETA-TOOL zeta-tool alpha-tool")},
       {{}, {}, {"alpha-tool", "zeta-tool"}}},
      {"overlapping names",
       {bodySkill("t/c/abcdefg", "", "x"), bodySkill("t/c/bcdefgh", "", "x"), bodySkill("t/c/cdefgh", "", "x"),
        bodySkill("t/c/m", "", "abcdefgh")},
       {{}, {}, {}, {"abcdefg", "bcdefgh"}}},
      {"three Chinese characters are candidates, two are not",
       {bodySkill("t/c/a", "周报助", "x"), bodySkill("t/c/b", "周报", "x"), bodySkill("t/c/c", "", "写周报助手")},
       {{}, {}, {"周报助"}}},
      {"copies are candidates",
       {bodySkill(".agents/s/copy-only", "", "x"), bodySkill("t/c/main", "", "copy-only!")},
       {{}, {"copy-only"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The copied vectors share the same Skill objects, so each resolution is checked right after
    // it runs, on the Deps it just wrote.
    auto fast = c.skills;
    resolveDeps(fast);
    for (size_t i = 0; i < fast.size(); i++) EXPECT_EQ(fast[i]->Deps, c.want[i]) << fast[i]->Rel;
    auto plain = c.skills;
    resolveDepsNaive(plain);
    for (size_t i = 0; i < plain.size(); i++) EXPECT_EQ(plain[i]->Deps, c.want[i]) << plain[i]->Rel;
  }
}

namespace {

// Both resolutions on copies of the same skills must agree skill by skill.
void expectSameDeps(const std::vector<std::shared_ptr<Skill>>& skills) {
  // Deep copies keep the two resolutions from seeing each other's Deps.
  std::vector<std::shared_ptr<Skill>> a, b;
  for (const auto& s : skills) {
    a.push_back(std::make_shared<Skill>(*s));
    b.push_back(std::make_shared<Skill>(*s));
  }
  resolveDeps(a);
  resolveDepsNaive(b);
  for (size_t i = 0; i < a.size(); i++) EXPECT_EQ(a[i]->Deps, b[i]->Deps) << a[i]->Rel;
}

}  // namespace

TEST(Deps, AgreesWithPlainDefinitionOnGeneratedData) {
  // A small alphabet makes names overlap and occur inside each other a lot.
  for (unsigned seed = 1; seed <= 20; seed++) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    // Odd seeds use an ASCII alphabet. Even seeds add a three-byte character, so random picks can
    // cut through it and names can match across character boundaries.
    const std::string alphabet = seed % 2 ? "ab-" : "abc\xE4\xB8\x99";
    auto word = [&](int lo, int hi) {
      std::string w;
      int n = std::uniform_int_distribution<int>(lo, hi)(rng);
      for (int i = 0; i < n; i++) w += alphabet[rng() % alphabet.size()];
      return w;
    };
    std::vector<std::shared_ptr<Skill>> skills;
    for (int i = 0; i < 60; i++) {
      // Directory names have 4 to 10 symbols plus i % 7, so some repeat. About one skill in three
      // gets a separate name, and bodies run 50 to 400 symbols.
      std::string dir = word(4, 10) + std::to_string(i % 7);
      auto s = bodySkill("t/c/" + dir, rng() % 3 ? "" : word(5, 9), word(50, 400));
      skills.push_back(s);
    }
    expectSameDeps(skills);
  }
}

TEST(Deps, AgreesWithPlainDefinitionOnCorpus) {
  const std::string root = std::string(TOLVANE_SOURCE_DIR) + "/examples/skills";
  auto idx = ScanWithMeta(root, nullptr, nullptr);
  ASSERT_TRUE(idx.has_value());
  ASSERT_FALSE((*idx)->Skills.empty());
  std::vector<std::shared_ptr<Skill>> skills;
  // Copying again keeps the scanned Index untouched while Deps are recomputed.
  for (const auto& s : (*idx)->Skills) skills.push_back(std::make_shared<Skill>(*s));
  expectSameDeps(skills);
}

TEST(GroupTeams, FoldingAndOrder) {
  auto skill = [](const std::string& team, const std::string& cat, bool copy = false) {
    auto s = std::make_shared<Skill>();
    s->Team = team;
    s->Category = cat;
    s->IsCopy = copy;
    return s;
  };
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, int>> cats;  // of one team, in first-appearance order
    std::vector<std::pair<std::string, int>> want;
  };
  // Categories come out by count, descending. With seven categories, those holding one skill fold
  // into a "其它" group with their total (b, d and f give 3). Six single categories stay as they
  // are, and so do seven with no single one. A literal "其它" category sorts last whatever its
  // count.
  const Case cases[] = {
      {"seven categories, three single",
       {{"a", 2}, {"b", 1}, {"c", 3}, {"d", 1}, {"e", 2}, {"f", 1}, {"g", 4}},
       {{"g", 4}, {"c", 3}, {"a", 2}, {"e", 2}, {"其它", 3}}},
      {"six single categories stay",
       {{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}, {"e", 1}, {"f", 1}},
       {{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}, {"e", 1}, {"f", 1}}},
      {"seven categories, none single",
       {{"a", 2}, {"b", 2}, {"c", 2}, {"d", 2}, {"e", 2}, {"f", 2}, {"g", 3}},
       {{"g", 3}, {"a", 2}, {"b", 2}, {"c", 2}, {"d", 2}, {"e", 2}, {"f", 2}}},
      {"a literal 其它 sorts last", {{"其它", 5}, {"x", 1}}, {{"x", 1}, {"其它", 5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<Skill>> skills;
    for (const auto& [cat, n] : c.cats)
      for (int i = 0; i < n; i++) skills.push_back(skill("t", cat));
    // A copy in category a is added to every case; the expected counts show it is never counted.
    skills.push_back(skill("t", "a", true));  // copies never count
    auto teams = groupTeams(skills);
    ASSERT_EQ(teams.size(), 1u);
    std::vector<std::pair<std::string, int>> got;
    for (const auto& g : teams[0].Categories) {
      got.emplace_back(g.Name, g.Count);
      // Categories carry no subcategories.
      EXPECT_TRUE(g.Categories.empty());
    }
    EXPECT_EQ(got, c.want);
  }

  // Teams by count, descending; copies form no team.
  std::vector<std::shared_ptr<Skill>> skills = {skill("small", "x"), skill("big", "x"),           skill("big", "y"),
                                                skill("big", "y"),   skill(".agents", "s", true), skill("mid", "z"),
                                                skill("mid", "z")};
  // big (3) comes before mid (2), which comes before small (1), and the .agents copy forms no
  // team. Within big, y (2) comes before x (1).
  auto teams = groupTeams(skills);
  ASSERT_EQ(teams.size(), 3u);
  EXPECT_EQ(teams[0].Name, "big");
  EXPECT_EQ(teams[0].Count, 3);
  EXPECT_EQ(teams[0].Categories[0].Name, "y");
  EXPECT_EQ(teams[1].Name, "mid");
  EXPECT_EQ(teams[2].Name, "small");
  // A team's JSON gives name, count and categories; empty subcategories are left out.
  EXPECT_EQ(encodeJSON(toJSON(teams[2])), R"({"name":"small","count":1,"categories":[{"name":"x","count":1}]})");
}

TEST(Scan, Totals) {
  TempDir d;
  const std::string good = kGoodDesc;
  // ok: clean; both: one block (bad name) and warnings; sub: a sub-skill that
  // mentions "ok-skill-one"; shallow: depth warning only.
  d.write("t/c/ok-skill-one/SKILL.md", skillFile("ok-skill-one", good));
  d.write("t/c/both/SKILL.md", skillFile("Both_Bad", "short"));
  d.write("t/c/ok-skill-one/sub-skill/SKILL.md", skillFile("sub-skill", good, "\nuses ok-skill-one\n"));
  d.write("t/shallow/SKILL.md", skillFile("shallow", good));
  d.write(".agents/s/ok-skill-one/SKILL.md", skillFile("ok-skill-one", good, "\nok-skill-one differs\n"));
  d.write(".agents/s/lonely/SKILL.md", skillFile("lonely", good, "\nmentions ok-skill-one\n"));
  auto idx = scan(d);
  const Stats& st = idx->stats;
  // Total counts the four skills outside .agents, the sub-skill included; the two skills under
  // .agents are counted as Copies.
  EXPECT_EQ(st.Total, 4);
  EXPECT_EQ(st.Sub, 1);
  EXPECT_EQ(st.Copies, 2);
  // both (name.format), ok-skill-one (drift with its copy).
  EXPECT_EQ(st.Blocked, 2);
  // both (mismatch, tooShort), shallow (depth).
  EXPECT_EQ(st.Warned, 2);
  // Only the sub-skill's mention of ok-skill-one is an edge. lonely also lists it in Deps but is
  // not counted, and the copy of ok-skill-one that names itself adds nothing.
  EXPECT_EQ(st.DepEdge, 1);
  const Skill* lonely = find(*idx, ".agents/s/lonely");
  ASSERT_NE(lonely, nullptr);
  EXPECT_EQ(lonely->Deps, std::vector<std::string>{"ok-skill-one"});
  // lonely has no original outside .agents, hence copy.orphan.
  EXPECT_EQ(rules(*lonely), std::vector<std::string>{"copy.orphan"});
  ASSERT_EQ(idx->Teams.size(), 1u);
  // The one team counts the same four skills as Total.
  EXPECT_EQ(idx->Teams[0].Count, 4);
}

TEST(Scan, LowerCaseCopies) {
  TempDir d;
  d.write("t/c/Mixed-Dir/SKILL.md", "---\nname: PDF-Tool\ndescription: Reads ÄBC Files\n---\nBODY Ω\n");
  auto idx = scan(d);
  ASSERT_EQ(idx->Skills.size(), 1u);
  const Skill& s = *idx->Skills[0];
  // Lower-casing covers non-ASCII letters (Ä, Ω) as well as ASCII, and the lowered body keeps its
  // leading newline.
  EXPECT_EQ(s.lowerName, "pdf-tool");
  EXPECT_EQ(s.lowerDirName, "mixed-dir");
  EXPECT_EQ(s.lowerDescription, "reads äbc files");
  EXPECT_EQ(s.lowerBody, "\nbody ω\n");
}

TEST(JSON, SkillKeysInFieldOrder) {
  Skill s;
  s.Name = "n";
  s.DirName = "d";
  s.Rel = "t/c/d";
  s.Team = "t";
  s.Category = "c";
  s.Depth = 3;
  s.body = "never written";
  // Keys follow the struct's field order. Empty optional fields are left out entirely, while deps
  // is always present and null when empty; body is never written.
  EXPECT_EQ(encodeJSON(toJSON(s)),
            R"({"name":"n","dirName":"d","rel":"t/c/d","team":"t","category":"c","depth":3,"isSub":false,)"
            R"("isCopy":false,"description":"","sizeBytes":0,"fileCount":0,"bodyLen":0,"hash":"","deps":null})");
  s.DeclaredTeam = "dt";
  s.ZhName = "中";
  s.Summary = "sum";
  s.SizeFrom = "meta";
  s.Author = "a";
  s.Contributors = {{"c", 2}};
  s.Byline = "b";
  s.ModifiedAt = 17;
  s.ModifiedBy = "m";
  s.Deps = {"x"};
  s.Issues = {{"r", "warn", "msg"}};
  // Once set, each optional field appears at its place in that order, for example declaredTeam
  // after team and zhName and summary after description.
  EXPECT_EQ(encodeJSON(toJSON(s)),
            R"({"name":"n","dirName":"d","rel":"t/c/d","team":"t","declaredTeam":"dt","category":"c",)"
            R"("depth":3,"isSub":false,"isCopy":false,"description":"","zhName":"中","summary":"sum",)"
            R"("sizeBytes":0,"sizeFrom":"meta","fileCount":0,"bodyLen":0,"hash":"","author":"a",)"
            R"("contributors":[{"name":"c","commits":2}],"byline":"b","modifiedAt":17,"modifiedBy":"m",)"
            R"("deps":["x"],"issues":[{"rule":"r","level":"warn","msg":"msg"}]})");
}

TEST(BadInput, ScanFinishes) {
  struct Case {
    std::string name;
    std::string content;
    std::string wantName;
    std::vector<std::string> wantRules;
  };
  const std::string desc = kGoodDesc;
  // 4 MiB of body with a newline every 64 bytes.
  std::string big(4 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 64) big[i] = '\n';
  // Thirty more keys each hold a flow list of three aliases to the same anchor.
  std::string aliases = "---\nname: aliases\ndescription: " + desc + "\nbomb: &a [x, x, x, x]\n";
  for (int i = 0; i < 30; i++) aliases += "l" + std::to_string(i) + ": &b" + std::to_string(i) + " [*a, *a, *a]\n";
  aliases += "---\n";
  // 100000 unclosed brackets; the case expects the frontmatter.yaml issue.
  std::string nested = "---\nname: nested\nx: " + std::string(100000, '[') + "\n---\n";
  // alias-name resolves its description to the name, which is too short. alias-to-list points name
  // at a list, which is a YAML error. aliases gets name.mismatch because its name differs from its
  // directory. bom and dashes-only read as having no frontmatter.
  const Case cases[] = {
      // The YAML reader passes invalid bytes through; each counts as one character.
      {"invalid-utf8",
       "---\nname: invalid-utf8\ndescription: bad \xFF\xFE bytes in a text that is long enough\n---\n\xC3\x28\n",
       "invalid-utf8",
       {}},
      {"invalid-utf8-body",
       "---\nname: invalid-utf8-body\ndescription: " + desc + "\n---\n\xFF\xC0\x80 body\n",
       "invalid-utf8-body",
       {}},
      {"alias-name", "---\nname: &n alias-name\ndescription: *n\n---\n", "alias-name", {"description.tooShort"}},
      {"alias-bomb", aliases, "aliases", {"name.mismatch"}},
      {"alias-to-list",
       "---\nlist: &l [a, b]\nname: *l\n---\n",
       "alias-to-list",
       {"frontmatter.yaml", "description.missing"}},
      {"huge", "---\nname: huge\ndescription: " + desc + "\n---\n" + big, "huge", {}},
      {"dashes-only", "---", "dashes-only", {"frontmatter.missing", "description.missing"}},
      {"bom",
       "\xEF\xBB\xBF---\nname: bom\ndescription: " + desc + "\n---\n",
       "bom",
       {"frontmatter.missing", "description.missing"}},
      {"crlf", "---\r\nname: crlf\r\ndescription: " + desc + "\r\n---\r\nbody\r\n", "crlf", {}},
      {"deep-nesting", nested, "deep-nesting", {"frontmatter.yaml", "description.missing"}},
      {"nul-bytes", std::string("---\nname: nul-bytes\ndescription: ") + desc + "\n---\nbo\0dy", "nul-bytes", {}},
      {"loops", "---\nname: loops\ndescription: " + desc + "\n---\n", "loops", {}},
  };
  TempDir d;
  for (const auto& c : cases) d.write("t/c/" + c.name + "/SKILL.md", c.content);
  // loops holds two links that point at each other, a link back to the tree's top and a self link
  // in a subdirectory; scanning and hashing must still finish.
  d.symlink("b", "t/c/loops/a");
  d.symlink("a", "t/c/loops/b");
  d.symlink(d.str() + "/t", "t/c/loops/up");
  d.symlink("self", "t/c/loops/deeper/self");
  // Special files must neither block nor be read: a FIFO as SKILL.md gives no
  // record, a FIFO beside a SKILL.md is counted but not read by the hash.
  d.mkdir("t/c/fifo");
  // mkfifo returns 0 on success. A FIFO named SKILL.md produces no skill, which is why the skill
  // count equals the number of cases.
  ASSERT_EQ(mkfifo((d.path / "t/c/fifo/SKILL.md").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((d.path / "t/c/loops/pipe").c_str(), 0600), 0);
  auto idx = scan(d);
  ASSERT_EQ(idx->Skills.size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Skill* s = find(*idx, "t/c/" + c.name);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Name, c.wantName);
    EXPECT_EQ(rules(*s), c.wantRules);
    EXPECT_FALSE(encodeJSON(toJSON(*s)).empty());
  }
  const Skill* huge = find(*idx, "t/c/huge");
  ASSERT_NE(huge, nullptr);
  // The body is the newline after the closing dashes plus the 4 MiB text.
  EXPECT_EQ(huge->BodyLen, static_cast<int>(big.size()) + 1);
  const Skill* loops = find(*idx, "t/c/loops");
  ASSERT_NE(loops, nullptr);
  EXPECT_FALSE(loops->Hash.empty());
  // SKILL.md, the FIFO and "up" (a link to a directory, counted but not
  // entered); the looping links resolve to nothing and are passed over.
  EXPECT_EQ(loops->FileCount, 3);
  EXPECT_FALSE(encodeJSON(toJSON(*idx)).empty());
}

TEST(Corpus, ScansAllSkills) {
  const std::string root = std::string(TOLVANE_SOURCE_DIR) + "/examples/skills";
  auto r = ScanWithMeta(root, nullptr, nullptr);
  ASSERT_TRUE(r.has_value());
  const Index& idx = **r;
  // The sample catalog holds 36 skills, all at depth 3 and none under .agents, and the team counts
  // add up to that total.
  EXPECT_EQ(idx.Skills.size(), 36u);
  EXPECT_EQ(idx.stats.Total, 36);
  EXPECT_EQ(idx.stats.Copies, 0);
  int teamSum = 0;
  for (const auto& t : idx.Teams) teamSum += t.Count;
  EXPECT_EQ(teamSum, 36);
  for (const auto& s : idx.Skills) {
    EXPECT_EQ(s->Depth, 3) << s->Rel;
    EXPECT_EQ(s->Hash.rfind("sha256:", 0), 0u) << s->Rel;
    EXPECT_GE(s->FileCount, 1) << s->Rel;
  }
  // Findings are printed for reading by hand.
  for (const auto& s : idx.Skills)
    for (const auto& i : s->Issues)
      std::printf("%s\t%s\t%s\t%s\n", s->Rel.c_str(), i.Rule.c_str(), i.Level.c_str(), i.Msg.c_str());
  std::printf("%s\n", encodeJSON(toJSON(idx.stats)).c_str());
}

// The index is written skill by skill; the bytes must be the encoder's.
TEST(Corpus, IndexWrittenPieceByPieceEqualsTheEncoder) {
  auto r = ScanWithMeta(std::string(TOLVANE_SOURCE_DIR) + "/examples/skills", nullptr, nullptr);
  ASSERT_TRUE(r.has_value());
  Index idx = **r;
  // Repo and Commit get HTML characters, a line separator and an invalid byte, so both writers
  // must escape them the same way.
  idx.Repo = "RDQ-Demo/skills <&>";
  idx.Commit = "\xE2\x80\xA8 \xff";  // U+2028 and an invalid byte
  EXPECT_EQ(encodeIndex(idx), encodeJSON(toJSON(idx)));
  Index empty;
  // An empty Index checks the null forms of the empty arrays.
  EXPECT_EQ(encodeIndex(empty), encodeJSON(toJSON(empty)));
}
