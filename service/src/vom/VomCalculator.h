#pragma once

// Chooses the set of video send streams of one AV session that serves the
// session's stream requests best within the encoder's capabilities and the
// session's send bandwidth.
//
// Threading: owned by the session's send-stream manager and called only on
// "KZSRV_PROC"; no lock. The tables are not owned: the H.264 table must be
// renewed with setBandwidthTable before each calculation because the table
// set may rebuild it.

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <unordered_set>
#include <vector>

#include "service/src/vom/SendStreamRecords.h"

namespace KZSERVICE {

class IBandwidthTable;

class VOMCalculator {
 public:
  // Candidate indices, ascending, each once.
  using Members = std::vector<int32_t>;
  // A combination of candidates (indices into the candidate list) and its
  // score. Ordered by score, then by member set.
  struct Solution {
    Members members;
    double score = 0.0;
    bool operator<(const Solution& other) const {
      if (score != other.score) return score < other.score;
      return members < other.members;
    }
  };

  VOMCalculator(IBandwidthTable* table264, IBandwidthTable* table265);
  VOMCalculator(const VOMCalculator&) = delete;
  VOMCalculator& operator=(const VOMCalculator&) = delete;

  void setCapabilities(const std::vector<int32_t>& h264, const std::vector<int32_t>& h265);
  void setBandwidthTable(IBandwidthTable* table264);
  // A rebuild of every table (codec framework change) replaces the H.265
  // table too; the owner renews it before each use.
  void setBandwidthTable265(IBandwidthTable* table265);

  // Fills `out` with the chosen streams and `expected` with the bandwidth
  // the requests would like (bit/s). A negative send bandwidth counts as 0.
  void calculate(int32_t sendBandwidth, int32_t resFpsMode, const std::set<SendStreamRequest>& requests,
                 std::set<Stream>& out, int32_t& expected);

  // The stream with its top temporal layers dropped one by one (the stream
  // itself first); empty, after an assertion report, for a cell whose level
  // is not 1..3.
  std::vector<Stream> getSubStreams(const Stream& stream) const;
  // 0 when the stream does not serve the request; higher is better.
  double calcScore(const Stream& stream, const SendStreamRequest& request) const;
  // The same parts weighted for ordering the matches of the result text.
  double calcDetailScore(const Stream& stream, const SendStreamRequest& request) const;

  // What the last calculation worked on (tests and benchmarks).
  size_t getCandidateCount() const { return _candidates.size(); }
  const std::vector<Stream>& getCandidates() const { return _candidates; }
  size_t getPoolSize() const { return _pool.size(); }
  const std::set<SendStreamRequest>& getPreparedRequests() const { return _requests; }
  const std::set<int32_t>& getComplete() const { return _complete; }
  const Stream& getMinStream() const { return _minStream; }
  const Stream& getMin90pStream() const { return _min90pStream; }
  // Test only: false explores every combination the search reaches, as the
  // reference for the bounded search.
  void setBoundedSearchForTest(bool bounded) { _boundedSearch = bounded; }
  // Test only: the level search's budget in combinations evaluated (0: none).
  void setSearchBudgetForTest(uint32_t combinations) { _searchBudget = combinations; }
  uint32_t getSearchBudget() const { return _searchBudget; }
  // Combinations the last level search evaluated.
  uint32_t getSearchWork() const { return _searchWork; }

 private:
  static constexpr uint32_t kLevelSearchBudget = 100000;
  // Score-row columns after the R request columns.
  int32_t resolutionColumn(int32_t resolution) const { return _requestCount + resolution; }
  int32_t totalColumn() const { return _requestCount + 6; }
  int32_t servesAllColumn() const { return _requestCount + 7; }
  int32_t cannotFitColumn() const { return _requestCount + 8; }

  IBandwidthTable* table(int32_t codec) const;
  int32_t minBandwidth(int32_t codec, int32_t id) const;
  int32_t maxBandwidth(int32_t codec, int32_t id) const;
  int32_t level(int32_t codec, int32_t id) const;
  bool h265InUse() const { return !_caps.at(kCodec265).empty(); }
  Stream firstStream(int32_t fromCell, int32_t toCell) const;

  int32_t expectedBandwidth(const std::set<SendStreamRequest>& requests) const;
  // The cell a request of this id and bandwidth is lowered to (-1: none).
  int32_t fittingCell(int32_t codec, int32_t asked, int32_t bandwidth) const;
  void normalizeRequest(SendStreamRequest& request) const;
  void prepareRequests(const std::set<SendStreamRequest>& requests);
  void buildCandidates();
  void buildStream(int32_t codec, int32_t bandwidth, int32_t id);
  void addUpgrades(const Stream& stream);
  int32_t addCandidate(Stream stream);
  double* row(int32_t candidate) { return _scores.data() + static_cast<size_t>(candidate) * rowSize(); }
  const double* row(int32_t candidate) const {
    return _scores.data() + static_cast<size_t>(candidate) * rowSize();
  }
  size_t rowSize() const { return static_cast<size_t>(_requestCount) + 9; }
  // getSubStreams into a fixed array: their number, or -1 after the report.
  int subStreamsOf(const Stream& stream, std::array<Stream, 3>& subs) const;

  std::vector<int32_t> selectTopCandidates(int32_t column, size_t count, bool servesAll) const;
  void buildPools(size_t completeCount);
  struct MembersHash {
    size_t operator()(const Members& members) const;
  };
  static void addMember(Members& members, int32_t candidate);
  // 1 when the combination serves every request within the capabilities and
  // the send bandwidth (its members lowered when they must be), with its
  // score; 0 when a request is left unserved; -1 when it cannot be sent.
  int32_t scoreSolution(Solution& solution);
  // The depth-first search's look-up of what it scored before.
  bool evaluate(Solution& solution);
  // The level search's.
  bool evaluateInLevel(Solution& solution);
  // The most the candidate, or any candidate lowered from it, can add for
  // the request (weighted); kept per candidate while a calculation runs.
  double memberBound(int32_t candidate, const SendStreamRequest& request);
  // False when no combination grown from this one by at most `additions`
  // members can score above the best.
  bool mayImprove(const Solution& solution, size_t additions);
  bool conflictsLevel(const Solution& solution, int32_t candidate) const;
  bool conflictsDepth(const Solution& solution, int32_t candidate) const;
  void findSolution();
  void findSolutionEx();
  void extend(int32_t depth, std::set<int32_t>::const_iterator from, const Solution& solution);
  void finishSearch();
  void completeWith90p(std::set<Stream>& out) const;

  std::map<int32_t, int32_t> _maxCap{{kCodec264, -1}, {kCodec265, -1}};
  std::map<int32_t, std::vector<int32_t>> _caps{{kCodec264, {}}, {kCodec265, {}}};
  Stream _minStream;
  Stream _min90pStream;
  int32_t _sendBandwidth = 0;
  int32_t _requestCount = 0;
  std::set<SendStreamRequest> _requests;
  std::set<SendStreamRequest> _requests90p;
  std::set<Stream> _candidateSet;
  // Grows while the search runs (the bandwidth reduction adds candidates):
  // hold indices into it, never references.
  std::vector<Stream> _candidates;
  // One row of R + 9 values per candidate, the rows one after another (a
  // calculation may create many candidates: one allocation, not one each).
  std::vector<double> _scores;
  std::set<int32_t> _complete;
  std::set<int32_t> _pool;
  std::set<int32_t> _h265Candidates;
  Solution _best;
  std::map<int32_t, IBandwidthTable*> _tables;
  int32_t _resFpsMode = 0;
  std::map<Solution, int32_t> _cache;
  // Combinations the level search found leaving a request unserved.
  std::unordered_set<Members, MembersHash> _unservedSeen;
  // The capabilities still free while a solution is checked.
  std::vector<int32_t> _freeCaps264;
  std::vector<int32_t> _freeCaps265;
  std::vector<Stream> _lowered;
  bool _boundedSearch = true;
  // The level search stops after evaluating this many combinations, with the
  // best one found so far (the bound makes that rare; it keeps the service
  // queue's wait short whatever the requests).
  uint32_t _searchBudget = kLevelSearchBudget;
  uint32_t _searchWork = 0;
  std::vector<double> _memberBounds;  // candidates x requests, -1 until known
  std::vector<double> _boundScratch;
  std::vector<double> _poolScratch;
  // Hardware model 0..2 of a room system: no H.264 3840x2160 streams.
  bool _skipH264Uhd = false;
};

}  // namespace KZSERVICE
