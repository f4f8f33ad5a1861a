#pragma once
// Every kind of qdisc the exporter describes: one line each, naming the
// descriptor that the kind's file in this folder defines (in namespace
// collectors::disciplines), in the order their collectors register. Adding a
// discipline is adding its file, which ends in its descriptor, and its line
// here.

#define SHAPERSTAT_KINDS(KIND) \
  KIND(kCake)                  \
  KIND(kCbq)                   \
  KIND(kChoke)                 \
  KIND(kCodel)                 \
  KIND(kFq)                    \
  KIND(kFqCodel)               \
  KIND(kFqPie)                 \
  KIND(kHfsc)                  \
  KIND(kHhf)                   \
  KIND(kHtb)                   \
  KIND(kPie)                   \
  KIND(kRed)                   \
  KIND(kSfb)                   \
  KIND(kSfq)                   \
  KIND(kDrr)                   \
  KIND(kQfq)                   \
  KIND(kNoqueue)               \
  KIND(kPfifoFast)             \
  KIND(kPfifo)                 \
  KIND(kBfifo)                 \
  KIND(kPfifoHeadDrop)         \
  KIND(kIngress)               \
  KIND(kClsact)                \
  KIND(kTbf)                   \
  KIND(kMq)                    \
  KIND(kMqprio)                \
  KIND(kNetem)
