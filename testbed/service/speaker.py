"""Which sender a receiver is told is speaking.

Each audio packet's header extension carries the sender's speech mark (the
top bit of its first byte) and the frame's energy in dB (the low seven bits
of its second byte). A client marks all it sends, speech or not, so a
receiver that followed every sender's own mark took the next marked packet
for a new speaker as soon as its own one-second hold ran out: with everyone
talking at once, a new speaker every second, its layout asking for a new
large picture each time, and each new stream waiting for a key frame that
came after the next change (six parties on a narrow link, one picture
shown: none of them ever drawn). As a conference server does, the relay
names one speaker for the conference and marks only that sender's audio;
the speaker itself is shown its own pick of the others. (Each receiver's
own pick, tried first, had the receivers pick different senders, each by
which packet came first: every sender was someone's large picture.)
"""

# Within the first byte of the audio extension and the second.
SPEECH_MARK = 0x80
ENERGY_MASK = 0x7F

# How much of each marked packet's energy the sender's level takes (packets
# come every 20 ms: about a fifth of a second to follow a change).
LEVEL_WEIGHT = 0.1
# A speaker whose marked audio has not come for this long (s) has stopped:
# the next sender heard takes the floor at once.
SILENT_S = 0.5
# Another sender takes the floor from a speaker still talking only when it
# has been this much louder (dB) for this long (s) without a break: voices
# of about one level (a round of people talking at once) keep the speaker
# they have, and a louder one is shown within a breath.
LOUDER_DB = 3.0
TAKEOVER_S = 2.0


class SpeechLevel:
    """One sender's speech: its smoothed level and when it last spoke."""

    __slots__ = ("level", "spoke_at")

    def __init__(self):
        self.level = None
        self.spoke_at = None

    def add(self, marked: bool, energy: int, now: float) -> None:
        if not marked:
            return
        self.level = float(energy) if self.level is None else self.level + (energy - self.level) * LEVEL_WEIGHT
        self.spoke_at = now

    def speaking(self, now: float) -> bool:
        return self.spoke_at is not None and now - self.spoke_at < SILENT_S


class SpeakerChoice:
    """A speaker named among the senders heard: kept while it talks, handed
    on when it stops, or to another that stays LOUDER_DB louder for
    TAKEOVER_S."""

    __slots__ = ("pid", "challenger", "since")

    def __init__(self):
        self.pid = None
        self.challenger = None
        self.since = 0.0

    def note(self, pid, speech: SpeechLevel, current, now: float):
        """Sender ``pid`` (``speech``, just updated) was heard; ``current``
        is the SpeechLevel of the speaker now named (None when there is
        none or it has left). Returns the speaker."""
        if pid == self.pid:
            return self.pid
        if current is None or not current.speaking(now):
            if speech.speaking(now):
                self.pid, self.challenger = pid, None
            return self.pid
        if speech.speaking(now) and speech.level >= current.level + LOUDER_DB:
            if self.challenger != pid:
                self.challenger, self.since = pid, now
            elif now - self.since >= TAKEOVER_S:
                self.pid, self.challenger = pid, None
        elif self.challenger == pid:
            self.challenger = None
        return self.pid
