# Contact import and export against the vCard folder: 1,250 to 5,000 cards in
# one file and in one file each; import, export with nothing changed, export
# with 10 edits (goal: each under 3 s for 5,000 cards, and linear); and the
# peak memory for one card with a 40 MB photo, on one line and folded; and the
# merge of 1,000 / 2,500 / 5,000 cards with a tenth changed on both sides, with
# its time and peak memory.
ombrix_add_benchmark(contactio_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ContactIoBench.cpp
  LIBS app_contactio app_db_scratch)
