#include "core/records.h"

#include <algorithm>

#include "platform/text.h"

namespace qv {

void FillSpeedHistory(t_speed_history& h, int32_t value) {
  for (auto& v : h) v.store(value);
}

tagGroupUsers MakeDefaultGroup() {
  tagGroupUsers g;
  g.Id = 0;
  g.Name = "Default";
  g.CountReqTraffic = 1;
  g.CountAnsTraffic = 1;
  for (auto& day : g.Schedule) day.fill(1);
  return g;
}

SharedRecords::SharedRecords() { FillSpeedHistory(TotalSpeedHistory, -1); }

tagGroupUsers* SharedRecords::FindGroup(uint32_t id) const {
  for (const auto& g : GroupsList)
    if (g->Id == id) return g.get();
  return nullptr;
}

t_user* SharedRecords::FindOrAddUser(std::string_view login) {
  if (login.empty()) return nullptr;
  for (const auto& u : UsersList)
    if (text::SameText(u->Login, login)) return u.get();
  auto user = std::make_unique<t_user>();
  user->Login = std::string(login);
  user->Deleted = 1;
  FillSpeedHistory(user->SpeedHistory, -1);
  UsersList.push_back(std::move(user));
  return UsersList.back().get();
}

void SharedRecords::RetireGroup(tagGroupUsers* group) {
  auto it = std::find_if(GroupsList.begin(), GroupsList.end(),
                         [group](const auto& g) { return g.get() == group; });
  if (it == GroupsList.end()) return;
  group->Deleted = 1;
  RetiredGroups.push_back(std::move(*it));
  GroupsList.erase(it);
}

void SharedRecords::RetireAllGroups() {
  for (auto& g : GroupsList) {
    g->Deleted = 1;
    RetiredGroups.push_back(std::move(g));
  }
  GroupsList.clear();
}

SharedRecords& Records() {
  static SharedRecords* const records = new SharedRecords;
  return *records;
}

tagGroupUsers* FindGroup(uint32_t id) { return Records().FindGroup(id); }
t_user* FindOrAddUser(std::string_view login) { return Records().FindOrAddUser(login); }

}  // namespace qv
