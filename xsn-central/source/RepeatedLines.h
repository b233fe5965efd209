#pragma once
// The log lines of something the hub does over and over while a fault lasts
// (a pass of the link's loop while the central is away, a sensor's update
// attempt): a line is logged in the pass that starts its run and only
// counted in the passes that repeat it; when a pass goes without it, or the
// owner ends all runs (a stop), its run ends with
// "Ended after <n> <passes> in a row: <line>" (not for a run of one pass).
// An error line counts in the error counter every time, logged or not.
// One owner's thread uses it.

#include "TrackObject.h"

#include <QString>

#include <vector>

class RepeatedLines
{
public:
    // The lines go to the owner's logger; the passes' word names them in
    // the end line ("passes", "attempts", ...).
    explicit RepeatedLines(const TrackObject* owner = nullptr, const char* passes = "passes")
        : mOwner(owner), mPasses(passes)
    {
    }

    // A line of the current pass.
    void info(const QString& line) { add(line, false); }
    void error(const QString& line) { add(line, true); }
    void add(const QString& line, bool error)
    {
        if (error)
            ++TrackObject::sErrorCounter;
        for (Run& run : mRuns) {
            if (run.line != line)
                continue;
            if (!run.inPass) {
                run.inPass = true;
                ++run.passes;
            }
            // Twice in the pass that starts the run: both are news.
            if (run.startedInPass)
                write(line, error);
            return;
        }
        mRuns.push_back(Run{line});
        write(line, error);
    }
    // The pass is over: the runs it did not repeat end.
    void endPass()
    {
        if (mRuns.empty())
            return;
        std::vector<Run> kept;
        for (Run& run : mRuns) {
            if (!run.inPass) {
                end(run);
                continue;
            }
            run.inPass = false;
            run.startedInPass = false;
            kept.push_back(std::move(run));
        }
        mRuns.swap(kept);
    }
    // Every run ends (the owner stops or forgets what the lines are about).
    void endAll()
    {
        for (const Run& run : mRuns)
            end(run);
        mRuns.clear();
    }

private:
    struct Run
    {
        QString line;
        unsigned passes = 1;
        bool inPass = true;        // the current pass has it
        bool startedInPass = true; // its run started in the current pass
    };

    const log4cxx::LoggerPtr& logger() const { return mOwner ? mOwner->getLogger() : TrackObject::defaultLogger(); }

    void write(const QString& line, bool error) const
    {
        if (error)
            TRACK_LOG_ERROR_NOCOUNT(logger(), line);
        else
            TRACK_LOG_INFO(logger(), line);
    }
    void end(const Run& run) const
    {
        if (run.passes > 1)
            TRACK_LOG_INFO(logger(), "Ended after " << run.passes << " " << mPasses << " in a row: " << run.line);
    }

    const TrackObject* mOwner;
    const char* mPasses;
    std::vector<Run> mRuns;
};
