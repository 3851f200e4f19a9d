// The hook lists of the variable services, read and write together, and their built-in tables.
#pragma once

#include "support/hooks.h"

// Board read filters; GetVariable runs them before the store engine.
extern const GET_VARIABLE_HOOK GetVariableHooks[];
// Empty in this system: the enumeration engine always answers.
extern const GET_NEXT_VARIABLE_NAME_HOOK GetNextVariableNameHooks[];
// The write guards, in the order in which they judge a write.
extern const SET_VARIABLE_HOOK SetVariablePreHooks[];
// Run after every write the pipeline judged, with what it left stored.
extern const SET_VARIABLE_POST_HOOK SetVariablePostHooks[];

// The lists the services run (null: none). Tests may point them at lists of their own;
// start-up registers the mirror as the observer of completed writes.
struct VariableHookLists {
  HookList<GET_VARIABLE_HOOK> GetVariable = GetVariableHooks;
  HookList<GET_NEXT_VARIABLE_NAME_HOOK> GetNextVariableName = GetNextVariableNameHooks;
  HookList<SET_VARIABLE_HOOK> SetVariablePre = SetVariablePreHooks;
  HookList<SET_VARIABLE_POST_HOOK> SetVariablePost = SetVariablePostHooks;
  HookList<SET_VARIABLE_OBSERVER> WriteCompleted = nullptr;
};
