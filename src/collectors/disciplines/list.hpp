#pragma once
// Every discipline whose extended statistics are exported: one line each,
// naming the table that the discipline's file in this folder defines (in
// namespace collectors::disciplines), in the order their collectors register.
// Adding a discipline is adding its file and its line here.

#define SHAPERSTAT_DISCIPLINE_TABLES(TABLE) \
  TABLE(kQdiscCbq)                          \
  TABLE(kQdiscChoke)                        \
  TABLE(kQdiscCodel)                        \
  TABLE(kQdiscFq)                           \
  TABLE(kQdiscFqCodel)                      \
  TABLE(kQdiscHfsc)                         \
  TABLE(kQdiscHtb)                          \
  TABLE(kQdiscPie)                          \
  TABLE(kQdiscRed)                          \
  TABLE(kQdiscSfb)                          \
  TABLE(kQdiscSfq)
