CREATE TABLE t ("a" CHAR(3), "b" REAL, "c" BOOLEAN);
CREATE INDEX "t:k" ON t (a);
INSERT INTO t (rowid, a, b, c) VALUES (-5, 'abcdef', 1e300, 2), (7, x'FF00', 'text', -1), (9, '€', -0.0, 1.5), (12, 1, 3.4e38, NULL);
INSERT INTO t (a, b, c) VALUES ('Ř', 9223372036854775807, 'x');
