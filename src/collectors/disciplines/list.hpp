#pragma once
// Every discipline whose extended statistics are exported: one line each,
// naming the table that the discipline's file in this folder defines (in
// namespace collectors::disciplines), in the order their collectors register:
// the qdisc records (q_ files), then the class records (c_ files), a kind's
// record from its options (_options files) after the one from its extended
// statistics. Adding a discipline is adding its file and its line here.

#define SHAPERSTAT_DISCIPLINE_TABLES(TABLE) \
  TABLE(kQdiscCake)                         \
  TABLE(kQdiscCbq)                          \
  TABLE(kQdiscChoke)                        \
  TABLE(kQdiscCodel)                        \
  TABLE(kQdiscFq)                           \
  TABLE(kQdiscFqCodel)                      \
  TABLE(kQdiscFqPie)                        \
  TABLE(kQdiscHfsc)                         \
  TABLE(kQdiscHhf)                          \
  TABLE(kQdiscHtb)                          \
  TABLE(kQdiscHtbOptions)                   \
  TABLE(kQdiscPie)                          \
  TABLE(kQdiscRed)                          \
  TABLE(kQdiscSfb)                          \
  TABLE(kQdiscSfq)                          \
  TABLE(kClassDrr)                          \
  TABLE(kClassFqCodel)                      \
  TABLE(kClassHfsc)                         \
  TABLE(kClassHtb)                          \
  TABLE(kClassHtbOptions)                   \
  TABLE(kClassQfq)                          \
  TABLE(kClassSfq)
