#pragma once
// The session panel's remaining-time bar: a light grey track with a green part whose width is
// the remaining share of the session's seconds (1800 unless set). Full width until the first
// value. Main thread only.

#include <QWidget>
#include <cstdint>

class MRSignalGenProgressBar : public QWidget {
public:
    static constexpr std::int64_t kSessionSeconds = 1800;

    explicit MRSignalGenProgressBar(QWidget* parent = nullptr);

    // Remaining seconds: width = (value x bar width) / session seconds, integer arithmetic.
    void setTimerValue(std::int64_t value);
    // A positive session length; others are ignored.
    void setSessionSeconds(std::int64_t seconds) {
        if (seconds > 0) sessionSeconds_ = seconds;
    }
    // The green part's width in pixels.
    int sliderWidth() const { return sliderWidth_ < 0 ? width() : sliderWidth_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int sliderWidth_ = -1;  // -1: the whole bar, as set up
    std::int64_t sessionSeconds_ = kSessionSeconds;
};
