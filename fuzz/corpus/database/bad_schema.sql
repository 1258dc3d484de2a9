CREATE TABLE u ("x" VARCHAR(10), "y" CHAR(0));
CREATE TABLE v ("n" CHAR(4), "N" REAL) WITHOUT ROWID;
CREATE TABLE w ("g" CHAR(2), "h" CHAR(2) GENERATED ALWAYS AS (g || g));
CREATE INDEX "w:e" ON w (g || 'x');
CREATE INDEX "other:k" ON w (g);
CREATE TABLE _own (anything);
CREATE TABLE my_notes (note TEXT);
