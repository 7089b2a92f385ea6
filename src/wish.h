// Wishes stored as labelled GitLab issues, votes as "+1" notes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "abuse.h"
#include "gitlab.h"
#include "jsonio.h"

extern const char* const kWishLabel;  // "技能心愿"

struct Wish {
  int64_t IID = 0;
  std::string Title;
  std::string Want;
  std::string Why;
  std::string Requester;
  std::string State;  // "待认领", "开发中", "已完成"
  std::vector<std::string> Labels;
  int Votes = 0;
  bool Voted = false;
  std::vector<std::string> Voters;
  int64_t Notes = 0;
  int64_t CreatedAt = 0;
  std::string URL;
  std::string Skill;
};
Json toJSON(const Wish& w);

// The body of a new wish's issue. Names are written on one line; lines of
// the want and why that GitLab could run as quick actions, or that would read
// back as headings or footer lines, are guarded (guardLines).
std::string buildWishBody(const std::string& want, const std::string& why, const std::string& requester,
                          const Source& from);
std::map<std::string, std::string> parseSections(const std::string& text);
Wish parseWish(const glIssue& issue);
// The voter named by one note, or "" when the note is not a vote.
std::string voterOf(const glNote& note);
// "+1 —— name" and, below it, the source line in an HTML comment that nothing
// in it can close early.
std::string voteBody(const Source& from);
// A zero-width space in front of every line of visitor text that GitLab would
// run as a quick action or parseWish would take as structure; unguardLines is
// its exact inverse and reads the text back as typed.
std::string guardLines(const std::string& text);
std::string unguardLines(const std::string& text);
// Stable order: state rank, votes descending, newest first.
void sortWishes(std::vector<Wish>& wishes);
