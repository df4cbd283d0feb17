# mirrowfen demo: the Efron log-likelihood, score and information of
# survival::lung at a fixed coefficient vector, beside survival::coxph's.
suppressPackageStartupMessages({
  library(mirrowfen)
  library(survival)
})

lung <- na.omit(survival::lung[, c("time", "status", "age", "sex", "ph.ecog")])
beta <- c(age = 0.01, sex = -0.5, ph.ecog = 0.4)
x <- as.matrix(lung[, names(beta)])
event <- as.integer(lung$status == 2)

ord <- order(lung$time, decreasing = TRUE)
ours <- mirrowfen:::efron_eval_sorted(as.double(lung$time[ord]), event[ord],
                                      x[ord, , drop = FALSE], unname(beta))

ref <- coxph(Surv(time, status == 2) ~ age + sex + ph.ecog, data = lung,
             ties = "efron", init = beta,
             control = coxph.control(iter.max = 0, timefix = FALSE))
ref_info <- solve(ref$var)
ref_score <- drop(colSums(residuals(ref, type = "score")))

cat("survival::lung,", nrow(lung), "rows,", sum(event), "events, beta =",
    format(beta), "\n\n")
cat(sprintf("%-22s %22s %22s\n", "", "mirrowfen", "survival::coxph"))
cat(sprintf("%-22s %22.12f %22.12f\n", "log-likelihood", ours$ll, ref$loglik[1]))
for (j in seq_along(beta))
  cat(sprintf("%-22s %22.12f %22.12f\n", paste0("score[", names(beta)[j], "]"),
              ours$score[j], ref_score[j]))
for (j in seq_along(beta)) for (k in seq_len(j))
  cat(sprintf("%-22s %22.12f %22.12f\n",
              sprintf("information[%d,%d]", j, k), ours$neg_hessian[j, k],
              ref_info[j, k]))
cat(sprintf("\nlargest relative difference: %.2e\n",
            max(abs(c(ours$ll - ref$loglik[1], ours$neg_hessian - ref_info)) /
                  pmax(1, abs(c(ref$loglik[1], ref_info))))))
