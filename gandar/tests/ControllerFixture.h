#pragma once

// A signalling controller wired to a recording host, with the process-wide
// settings of the signalling library back at their initial values before
// and after each test.

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "gandar/source/ConfigManager.h"
#include "gandar/source/GanController.h"
#include "gandar/source/GanRetransmitMgr.h"
#include "gandar/tests/FakeHost.h"
#include "kzplat/src/WorkQueue.h"

namespace gandartest {

// Runs test code on the host queue, where the signalling library lives,
// and returns once it ran.
class OnQueue {
 public:
  explicit OnQueue(KZPLAT::WorkQueue& queue) : _queue(queue) {}
  void operator()(std::function<void()> fn) { _queue.postAndWait("test", false, this, &OnQueue::run, std::move(fn)); }

 private:
  void run(const std::function<void()>& fn) { fn(); }
  KZPLAT::WorkQueue& _queue;
};

class ControllerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    Gandar::ConfigManager::resetProcessValuesForTest();
    Gandar::GanRetransmitMgr::resetConfigForTest();
    controller = std::make_unique<Gandar::GanController>(nullptr);
    controller->setUICallBack(&host);
    controller->setMPCallBack(&host);
    controller->setSurCallBack(&host);
  }
  void TearDown() override {
    controller.reset();
    Gandar::ConfigManager::resetProcessValuesForTest();
    Gandar::GanRetransmitMgr::resetConfigForTest();
  }

  FakeHost host;
  std::unique_ptr<Gandar::GanController> controller;
};

}  // namespace gandartest
