#pragma once
// The command tree of kavrel: one named object per command, wired together
// with their options and actions.

#include <memory>

#include "cmd/command.hpp"

namespace kavrel::cmd {

struct Tree {
  Tree();
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  Command RootCmd;
  Command listCmd;
  Command localCmd;
  Command localreposCmd;
  Command remoteCmd;
  Command dockerCmd;
  Command tagsCmd;
  Command remoteplatformsCmd;
  Command remotereposCmd;
  Command mirrorCmd;
  Command diffCmd;
  Command packageCmd;
  Command verifyCmd;
  Command versionCmd;
  Command helpCmd;
};

std::unique_ptr<Tree> BuildTree();

}  // namespace kavrel::cmd
