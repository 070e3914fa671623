// Every fixed number that shapes the memory's behaviour, in one place: the
// weights, thresholds, rates and limits of ingestion, retrieval, the stores
// and the dream cycle. Code and statements name these constants (statements
// take them as bound parameters) rather than repeat their values.
//
// Types matter: a `float` constant is compared or stored as that 32-bit value
// (0.7f is 0.699999988079071 once widened), a `double` constant is the value
// the database computes with.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kovra {

// ----------------------------------------------------------------- connection

// Finished statements a connection keeps compiled for reuse, least recently
// used dropped first. Statements whose text varies with a list's length
// (placeholders per row) take one entry per length.
inline constexpr size_t kCachedStatements = 64;
// Most memory, in KiB, a store's connection keeps of the file's pages (taken
// as they are read, so a small store uses little; a store has one
// connection). SQLite's default of 2 MiB holds the hot pages of a few
// thousand episodes only; past it, every query reads its pages again from
// the file, and an encrypted store decrypts and authenticates each again.
inline constexpr int64_t kPageCacheKib = 32768;

// ------------------------------------------------------------------ ingestion

// Longest episode content and longest query text, in bytes.
inline constexpr size_t kMaxContentBytes = 102400;
inline constexpr size_t kMaxQueryBytes = 102400;
// Deepest nesting of arrays and objects read from JSON (a line of an import,
// a stored context). What this system writes nests at most three deep; the
// bound keeps a hostile value from exhausting the stack of a reader.
inline constexpr size_t kMaxJsonDepth = 64;
// Forward weight of the temporal link from the preceding episode to a new one.
inline constexpr float kTemporalLinkWeight = 0.5f;

// ---------------------------------------------------------------------- links

// A new link's backward weight is its forward weight times this.
inline constexpr float kBackwardWeightRatio = 0.5f;
// Share of the gap to 1.0 that a co-retrieval closes on the forward weight.
inline constexpr double kCoRetrievalLearningRate = 0.1;
// Forward weight of a co_retrieval link created by a first co-retrieval.
inline constexpr float kCoRetrievalInitialWeight = 0.3f;
// Link decay leaves links whose both weights are at or below this alone.
inline constexpr double kLinkDecayFloor = 0.01;

// ------------------------------------------------------------------ strengths

// Starting strengths of a new node (storage, retrieval).
inline constexpr double kInitialStorageStrength = 0.5;
inline constexpr double kInitialRetrievalStrength = 1.0;
// Storage strength of a node first seen through a retrieval.
inline constexpr double kFirstAccessStorageStrength = 0.6;
// Share of the gap to 1.0 that a retrieval closes on the storage strength.
inline constexpr double kStorageGrowthRate = 0.05;
// Retrieval strengths at or below this are not decayed further.
inline constexpr double kRetrievalDecayFloor = 0.01;

// ----------------------------------------------------------------- categories

// Forward weight of both member_of links of a category member.
inline constexpr float kMemberOfWeight = 0.3f;
// Share of the gap to 1.0 that a reinforcement closes on a category's stability.
inline constexpr double kCategoryReinforcementRate = 0.1;

// ---------------------------------------------------------------- preferences

// Confidence one unit of reinforcement adds (capped at 1.0).
inline constexpr double kPreferenceReinforcementStep = 0.1;
// Multiplier of a stale preference's confidence per decay run...
inline constexpr double kPreferenceDecayFactor = 0.95;
// ...applied only while the confidence is above this.
inline constexpr double kPreferenceDecayFloor = 0.01;

// ------------------------------------------------------------------ retrieval

// Every channel returns at most this many times the results asked for.
inline constexpr size_t kChannelOversampling = 3;
// The full-text search asks the index for this many times its limit, all of
// which take part in the score normalisation.
inline constexpr uint64_t kFullTextOversampling = 3;
// Rank fusion's k (a rank r contributes weight / (k + r)).
inline constexpr uint32_t kFusionK = 60;
// Score fusion (a query matching any word): the share of its activation that
// a graph neighbour scores, its evidence being second-hand.
inline constexpr double kNeighbourShare = 0.25;
// The score a stale memory keeps (superseded knowledge, or a turn all of
// whose knowledge was superseded): what was true then still answers a
// question about the past, but the turn that said "I live in Lisbon" must
// not stand above "Maya lives in Porto" once she moved. A half puts a stale
// turn below a current memory matching the question as well or nearly so
// (the rerank's context and recency factors move a score by up to 1.2 × 1.2),
// yet above memories that match it much worse, so history is still found.
// A turn whose claim was superseded passes the same share of its score to
// the knowledge that replaced the claim: the question matched what it said.
inline constexpr double kStaleEvidenceFactor = 0.5;
// Score fusion (a query matching any word): the share of a found turn's
// score that the turns stored next to it in its session score, as its
// context (the answer to a question often lies in the turn after the one
// naming its words).
inline constexpr double kContextShare = 0.5;
// Best hits of the full-text and of the vector channel that seed activation.
inline constexpr size_t kSeedsPerChannel = 3;
// Spreading activation of the graph channel: hops, threshold, decay per hop.
inline constexpr uint32_t kGraphDepth = 1;
inline constexpr float kGraphThreshold = 0.1f;
inline constexpr float kGraphDecay = 0.6f;
// Longest wait for the write lock, in ms, before the writes of being
// retrieved (strengths, co-retrieval links) are skipped.
inline constexpr int kRetrievalLockWaitMs = 200;
// Retrieval strength multiplier of the other episodes of a returned session.
inline constexpr float kSuppressFactor = 0.9f;
// The vector channel's copy is screened on several threads from this many
// floats on (about 20k vectors of 384 dimensions, a scan of over a
// millisecond; starting a thread costs about a tenth of that here)...
inline constexpr size_t kParallelScreeningFloats = size_t{8} << 20;
// ...on at most this many threads (memory bandwidth is spent by then).
inline constexpr size_t kMaxScreeningThreads = 4;
// A copy of at least this many floats (about 2,700 vectors of 384
// dimensions, 4 MiB) is saved beside a plain store for the next process to
// load whole; reading a smaller one from the table takes a few milliseconds.
inline constexpr size_t kVectorCacheMinFloats = size_t{1} << 20;
// Many queries at once are screened against blocks of rows whose products
// with every query come to about this many floats (a block of the copy and
// its products stay in the processor's cache).
inline constexpr size_t kBatchScreeningFloats = size_t{1} << 18;
// The approximate index (Kovra::set_vector_index("hnsw")): its default
// links per node, construction and search breadth...
inline constexpr size_t kHnswDefaultM = 16;
inline constexpr size_t kHnswDefaultEfConstruction = 200;
inline constexpr size_t kHnswDefaultEf = 64;
// ...the store size below which the exact scan answers instead (the scan of
// the copy is then as fast as the graph's search with its exact re-ranking;
// see bench/README.md)...
inline constexpr size_t kHnswExactBelow = 20000;
// ...the size of the chunks the graph is stored in...
inline constexpr size_t kHnswChunkBytes = size_t{1} << 20;
// ...and when it is stored again: after this many changed rows, or this
// share of the graph's size if more, or at once after a removal (so that no
// removed vector stays in the file).
inline constexpr int64_t kHnswSaveAfterChanges = 4096;
inline constexpr size_t kHnswSaveAfterShare = 16;
// A log of at least this many changed rows, and at least this share of the
// rows the table holds (an import, a purge), is taken in by building the
// graph again from the table on every screening thread, rather than row by
// row on one: building costs about the table's rows over the threads, taking
// in about the log's rows on one thread, so on two threads building costs no
// more from a log of half the table on; and the new graph keeps no slots of
// removed rows.
inline constexpr size_t kHnswRebuildAfterChanges = 1024;
inline constexpr double kHnswRebuildShare = 0.5;
// The ceiling of any node's activation after a merge.
inline constexpr float kMaxActivation = 2.0f;
// A spread below this share of the threshold is not passed on.
inline constexpr float kMinSpreadShare = 0.1f;
// Rerank: recency halves every kRecencyHalfLifeSeconds (the exponent is
// age × -kLn2Approximation / half-life)...
inline constexpr double kRecencyHalfLifeSeconds = 2592000.0;
inline constexpr double kLn2Approximation = 0.693;
// ...the context match weighs entities, topics and sentiment so...
inline constexpr double kEntityMatchWeight = 0.25;
inline constexpr double kTopicMatchWeight = 0.5;
inline constexpr double kSentimentMatchWeight = 0.25;
// ...a sentiment gap of g matches 1 − g × this...
inline constexpr double kSentimentGapScale = 0.5;
// ...and a score is multiplied by (1 + this × context match) and by
// (1 + this × recency).
inline constexpr double kContextBoost = 0.3;
inline constexpr double kRecencyBoost = 0.2;
// Neighbour listing: activation threshold and decay per hop.
inline constexpr float kNeighborThreshold = 0.05f;
inline constexpr float kNeighborDecay = 0.6f;
// Most results of a knowledge listing without an explicit limit.
inline constexpr size_t kDefaultFilterLimit = 100;
// Longest display label of a node, in characters (then "...").
inline constexpr size_t kDisplayLabelChars = 30;

// -------------------------------------------------------------- consolidation

// Most episodes fetched by one consolidation.
inline constexpr uint32_t kConsolidationBatchSize = 10;
// Fewer unconsolidated episodes than this: nothing happens.
inline constexpr uint32_t kConsolidationMinimumBatch = 3;
// Forward weight of the causal link node → source episode.
inline constexpr float kCausalLinkWeight = 0.7f;
// Forward weight asked for the membership link node → category after a
// placement (the assignment has already made that link at kMemberOfWeight,
// which stays).
inline constexpr float kMembershipLinkWeight = 0.8f;
// Best centroid similarity needed to place a node by similarity.
inline constexpr float kPlacementSimilarityThreshold = 0.6f;
// Contradiction resolution: the most current nodes judged against one new
// node (found by embedding and by words together), and the weight of the
// link from a node to the one it supersedes.
inline constexpr size_t kContradictionCandidates = 5;
inline constexpr float kSupersedesLinkWeight = 0.5f;

// ------------------------------------------------------------------ perfuming

// Impressions a domain needs (all time) before it gets or reinforces preferences.
inline constexpr int64_t kCrystallizationThreshold = 5;
// Impressions read, newest first, when a preference crystallizes.
inline constexpr uint32_t kCrystallizationSample = 20;
// A new preference's confidence is the domain's impression count over this...
inline constexpr float kCrystallizationDivisor = 20.0f;
// ...and at most this.
inline constexpr float kCrystallizationConfidenceCap = 0.9f;
// Evidence added to each existing preference of a domain per run.
inline constexpr uint32_t kReinforcementIncrement = 1;

// ------------------------------------------------------------------ forgetting

// Multiplier of every retrieval strength above kRetrievalDecayFloor per run.
inline constexpr float kRetrievalDecayFactor = 0.95f;
// A node is archived only while its storage strength is below this...
inline constexpr float kArchiveStorageThreshold = 0.1f;
// ...and its retrieval strength below this (both after the run's decay).
inline constexpr float kArchiveRetrievalThreshold = 0.05f;

// A deletion of at least this many rows, and of at least 1/kBulkWordRemovalShare
// of its table's rows, removes the rows' words by rewriting the table's
// full-text indexes whole instead of cutting them out document by document
// (store/secure_delete.h). Over 30,000 short episodes of common words the
// two cost the same near 1/64; a text of rarer words costs less to cut out.
inline constexpr int64_t kBulkWordRemovalMinRows = 64;
inline constexpr int64_t kBulkWordRemovalShare = 32;

// ------------------------------------------------------------- transformation

// Two semantic nodes are duplicates when their similarity is at least this.
inline constexpr float kDuplicateSimilarity = 0.95f;
// Multiplier of both weights of every link per run.
inline constexpr float kLinkDecayFactor = 0.95f;
// Links whose both weights are below this are deleted.
inline constexpr float kLinkPruneThreshold = 0.02f;
// Preferences not reinforced for longer than this (30 days) decay.
inline constexpr int64_t kPreferenceStalenessSeconds = 2592000;
// Preferences whose confidence is below this are deleted.
inline constexpr float kPreferencePruneThreshold = 0.05f;
// Impressions older than this (90 days) are deleted.
inline constexpr int64_t kImpressionMaxAgeSeconds = 7776000;

// ------------------------------------------------------- category discovery

// Fewer uncategorized nodes (or of them with embeddings) than this and
// discovery does nothing; smaller clusters stay uncategorized.
inline constexpr size_t kMinClusterSize = 3;
// Two vectors are linked into one cluster when their similarity is at least this.
inline constexpr float kClusterLinkThreshold = 0.7f;
// Words of the prototype's content that make a category's label.
inline constexpr size_t kLabelWords = 3;

// ----------------------------------------------------- category maintenance

// Two categories merge when their centroids' similarity is strictly above this.
inline constexpr float kCategoryMergeThreshold = 0.85f;
// Categories whose stability is strictly between 0 and this are dissolved.
inline constexpr float kLowStabilityBound = 0.1f;
// A category is examined for splitting from this many members (and as many
// members with an embedding).
inline constexpr uint32_t kSplitMinMembers = 8;
// A category whose members' mean similarity to its centroid is at least this
// stays whole.
inline constexpr float kCoherenceThreshold = 0.6f;
// Longest subcategory label, in bytes (cut on a character boundary).
inline constexpr size_t kSubcategoryLabelBytes = 40;

}  // namespace kovra
