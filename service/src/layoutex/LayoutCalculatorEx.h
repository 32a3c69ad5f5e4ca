#pragma once

// The extended session layouts' calculators: every tile comes from an entry
// of the session's custom layout (what the pre-layout runners produce), the
// participant's data from the roster manager. "KZSRV_PROC" only, inside the
// session layout's calculation.

#include <string>
#include <vector>

#include "service/src/layout/ILayoutResourceManager.h"
#include "service/src/layout/LayoutElement.h"
#include "service/src/layoutex/LayoutCalcParamEx.h"

namespace KZSERVICE {

class RosterManager;

class LayoutCalculatorBaseEx {
 public:
  // Neither pointer is owned; the session layout owns the calculator.
  LayoutCalculatorBaseEx(const char* name, ILayoutResourceManager* resourceManager, RosterManager* rosterManager)
      : _name(name), _resourceManager(resourceManager), _rosterManager(rosterManager) {}
  virtual ~LayoutCalculatorBaseEx() = default;
  LayoutCalculatorBaseEx(const LayoutCalculatorBaseEx&) = delete;
  LayoutCalculatorBaseEx& operator=(const LayoutCalculatorBaseEx&) = delete;

  // The tiles of the session's layout with states and expectations.
  std::vector<LayoutElement> calculate(const LayoutCalcParamEx& param);
  const std::string& name() const { return _name; }

 protected:
  virtual void selectCandidates(std::vector<LayoutElement>& tiles) = 0;
  virtual void arrangeCandidates(std::vector<LayoutElement>& tiles) { (void)tiles; }
  virtual void allocateCapabilities(std::vector<LayoutElement>& tiles) = 0;

  // visableNum, or the smaller of it and resourceNum when there are UI
  // resources.
  uint32_t tileLimit() const;
  VideoCapability maxDecCap() const;
  // A tile of the roster's participant for the entry; false (logged) when
  // the roster does not have it.
  bool tileForEntry(const CustomLayoutEntry& entry, LayoutElement& tile) const;
  // The wanted format limited by the decoder, with its table bandwidths.
  VideoCapability capabilityFor(const CustomLayoutEntry& entry, VideoCapability wanted, int32_t deviceType,
                                int32_t tableKind) const;

  std::string _name;
  ILayoutResourceManager* _resourceManager;
  LayoutCalcParamEx _calcParam;
  RosterManager* _rosterManager;
};

class LayoutCalculatorPeopleEx : public LayoutCalculatorBaseEx {
 public:
  LayoutCalculatorPeopleEx(ILayoutResourceManager* resourceManager, RosterManager* rosterManager)
      : LayoutCalculatorBaseEx("LCPeople", resourceManager, rosterManager) {}

 protected:
  void selectCandidates(std::vector<LayoutElement>& tiles) override;
  void allocateCapabilities(std::vector<LayoutElement>& tiles) override;

 private:
  VideoCapability peopleCapability(uint32_t pid, int32_t deviceType, int32_t tableKind) const;
};

class LayoutCalculatorContentEx : public LayoutCalculatorBaseEx {
 public:
  LayoutCalculatorContentEx(ILayoutResourceManager* resourceManager, RosterManager* rosterManager)
      : LayoutCalculatorBaseEx("LCContent", resourceManager, rosterManager) {}

 protected:
  void selectCandidates(std::vector<LayoutElement>& tiles) override;
  void allocateCapabilities(std::vector<LayoutElement>& tiles) override;

 private:
  VideoCapability contentCapability(uint32_t pid, int32_t deviceType, int32_t tableKind) const;
};

}  // namespace KZSERVICE
